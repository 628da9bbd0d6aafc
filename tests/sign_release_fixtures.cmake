# Makes the signed releases of the manifest signature tests, in DIR (which holds a-cert.pem,
# a-key.pem, b-cert.pem, b-key.pem): release-a/ signed by scripts/sign-release (SIGN_RELEASE) with
# certificate A, release-b/ the same release signed with B, and nosums-a/ a manifest without a
# [Sha256] section signed with A by openssl itself. Each release lists late.dll, which is not there
# when it is signed, so that it has no line of its own in [Sha256].
# For the end-to-end runs, e2e-a/ is the sample release (SAMPLES) with zefro.exe signed with A, and
# e2e-unsigned-zefro/ the same with the unsigned sample application (FAKEZEFRO) as zefro.exe, both
# signed by scripts/sign-release with A.
# Arguments: SIGN_RELEASE, OPENSSL, DIR, SAMPLES, FAKEZEFRO.
function(write_release folder)
  file(REMOVE_RECURSE "${folder}")
  file(WRITE "${folder}/viewer.dll" "viewer component, version 2\r\n")
  file(WRITE "${folder}/Plugins/export.dll" "export plugin, version 2\r\n")
  file(WRITE "${folder}/current_release.txt"
       "[LocalFiles]\r\nviewer.dll\r\n\\Plugins\\export.dll\r\nlate.dll\r\n[end]\r\n\r\n[DeleteLocalFiles]\r\nold.dll\r\n[end]\r\n")
endfunction()

function(sign_release folder who)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "UPDATE_SIGN_CERT=${DIR}/${who}-cert.pem"
                          "UPDATE_SIGN_KEY=${DIR}/${who}-key.pem" bash "${SIGN_RELEASE}" "${folder}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out_text ERROR_VARIABLE out_text)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "sign-release failed:\n${out_text}")
  endif()
endfunction()

foreach(who a b)
  write_release("${DIR}/release-${who}")
  sign_release("${DIR}/release-${who}" ${who})
endforeach()

foreach(release e2e-a e2e-unsigned-zefro)
  file(REMOVE_RECURSE "${DIR}/${release}")
  file(COPY "${SAMPLES}/release/" DESTINATION "${DIR}/${release}")
endforeach()
file(COPY_FILE "${DIR}/zefro-a.exe" "${DIR}/e2e-a/zefro.exe")
file(COPY_FILE "${FAKEZEFRO}" "${DIR}/e2e-unsigned-zefro/zefro.exe")
sign_release("${DIR}/e2e-a" a)
sign_release("${DIR}/e2e-unsigned-zefro" a)

write_release("${DIR}/nosums-a")
execute_process(COMMAND "${OPENSSL}" cms -sign -binary -outform DER -md sha256 -signer "${DIR}/a-cert.pem"
                        -inkey "${DIR}/a-key.pem" -in "${DIR}/nosums-a/current_release.txt"
                        -out "${DIR}/nosums-a/current_release.txt.p7s"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out_text ERROR_VARIABLE out_text)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "signing the manifest failed:\n${out_text}")
endif()
