# Makes the signed releases of the manifest signature tests, in DIR (which holds a-cert.pem,
# a-key.pem, b-cert.pem, b-key.pem): release-a/ signed by scripts/sign-release (SIGN_RELEASE) with
# certificate A, release-b/ the same release signed with B, and nosums-a/ a manifest without a
# [Sha256] section signed with A by openssl itself. Each release lists late.dll, which is not there
# when it is signed, so that it has no line of its own in [Sha256].
# Arguments: SIGN_RELEASE, OPENSSL, DIR.
function(write_release folder)
  file(REMOVE_RECURSE "${folder}")
  file(WRITE "${folder}/viewer.dll" "viewer component, version 2\r\n")
  file(WRITE "${folder}/Plugins/export.dll" "export plugin, version 2\r\n")
  file(WRITE "${folder}/current_release.txt"
       "[LocalFiles]\r\nviewer.dll\r\n\\Plugins\\export.dll\r\nlate.dll\r\n[end]\r\n\r\n[DeleteLocalFiles]\r\nold.dll\r\n[end]\r\n")
endfunction()

foreach(who a b)
  write_release("${DIR}/release-${who}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "UPDATE_SIGN_CERT=${DIR}/${who}-cert.pem"
                          "UPDATE_SIGN_KEY=${DIR}/${who}-key.pem" bash "${SIGN_RELEASE}" "${DIR}/release-${who}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out_text ERROR_VARIABLE out_text)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "sign-release failed:\n${out_text}")
  endif()
endforeach()

write_release("${DIR}/nosums-a")
execute_process(COMMAND "${OPENSSL}" cms -sign -binary -outform DER -md sha256 -signer "${DIR}/a-cert.pem"
                        -inkey "${DIR}/a-key.pem" -in "${DIR}/nosums-a/current_release.txt"
                        -out "${DIR}/nosums-a/current_release.txt.p7s"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out_text ERROR_VARIABLE out_text)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "signing the manifest failed:\n${out_text}")
endif()
