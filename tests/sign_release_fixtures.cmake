# Makes the signed releases of the manifest signature tests, in DIR (which holds a-cert.pem,
# a-key.pem, b-cert.pem, b-key.pem): release-a/ signed by scripts/sign-release (SIGN_RELEASE) with
# certificate A, release-b/ the same release signed with B, and nosums-a/ a manifest without a
# [Sha256] section signed with A by openssl itself. Each release lists late.dll, which is not there
# when it is signed, so that it has no line of its own in [Sha256].
# For the end-to-end runs, e2e-a/ is the sample release (SAMPLES) with zefro.exe signed with A, and
# e2e-unsigned-zefro/ the same with the unsigned sample application (FAKEZEFRO) as zefro.exe, both
# signed by scripts/sign-release with A; e2e-older/ is e2e-a with the versions of its files before
# it, signed two seconds before e2e-a (a signing time counts whole seconds).
# For the signature table, edge/ holds signatures of release-a's manifest made by openssl: by A and
# B at once (two-signers.p7s), by A without signed attributes (no-attributes.p7s), and by a
# certificate C with A's issuer and serial number but another key, A's certificate beside it
# (same-serial.p7s), and by B (by-b.p7s), all signed after e2e-a; and A's key as a CryptoAPI key blob (a-key.blob), for the signatures that
# only crypt32 can make.
# Arguments: SIGN_RELEASE, OPENSSL, DIR, SAMPLES, FAKEZEFRO.
function(write_release folder)
  file(REMOVE_RECURSE "${folder}")
  file(WRITE "${folder}/viewer.dll" "viewer component, version 2\r\n")
  file(WRITE "${folder}/Plugins/export.dll" "export plugin, version 2\r\n")
  file(WRITE "${folder}/current_release.txt"
       "[LocalFiles]\r\nviewer.dll\r\n\\Plugins\\export.dll\r\nlate.dll\r\n[end]\r\n\r\n[DeleteLocalFiles]\r\nold.dll\r\n[end]\r\n")
endfunction()

function(run_openssl)
  execute_process(COMMAND "${OPENSSL}" ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out_text ERROR_VARIABLE out_text)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed:\n${out_text}")
  endif()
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

foreach(release e2e-a e2e-unsigned-zefro e2e-older)
  file(REMOVE_RECURSE "${DIR}/${release}")
  file(COPY "${SAMPLES}/release/" DESTINATION "${DIR}/${release}")
endforeach()
file(COPY_FILE "${DIR}/zefro-a.exe" "${DIR}/e2e-a/zefro.exe")
file(COPY_FILE "${DIR}/zefro-a.exe" "${DIR}/e2e-older/zefro.exe")
file(COPY_FILE "${FAKEZEFRO}" "${DIR}/e2e-unsigned-zefro/zefro.exe")
# The versions before the release's, of the same sizes.
file(WRITE "${DIR}/e2e-older/viewer.dll" "viewer component, version 10.1.18\r\n")
file(WRITE "${DIR}/e2e-older/Plugins/export.dll" "export plugin, version 10.1.18\r\n")
sign_release("${DIR}/e2e-older" a)
execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 2)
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

file(REMOVE_RECURSE "${DIR}/edge")
file(MAKE_DIRECTORY "${DIR}/edge")
set(manifest "${DIR}/release-a/current_release.txt")
run_openssl(cms -sign -binary -outform DER -md sha256 -signer "${DIR}/a-cert.pem" -inkey "${DIR}/a-key.pem"
            -signer "${DIR}/b-cert.pem" -inkey "${DIR}/b-key.pem" -in "${manifest}" -out "${DIR}/edge/two-signers.p7s")
run_openssl(cms -sign -binary -outform DER -md sha256 -noattr -signer "${DIR}/a-cert.pem" -inkey "${DIR}/a-key.pem"
            -in "${manifest}" -out "${DIR}/edge/no-attributes.p7s")
execute_process(COMMAND "${OPENSSL}" x509 -in "${DIR}/a-cert.pem" -noout -serial OUTPUT_VARIABLE serial
                RESULT_VARIABLE rc)
string(REGEX MATCH "[0-9A-Fa-f]+[ \t\r\n]*$" serial "${serial}")
string(STRIP "${serial}" serial)
if(NOT rc EQUAL 0 OR serial STREQUAL "")
  message(FATAL_ERROR "no serial number in a-cert.pem")
endif()
run_openssl(req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Zefro Test Publisher" -set_serial "0x${serial}"
            -addext extendedKeyUsage=codeSigning -keyout "${DIR}/edge/c-key.pem" -out "${DIR}/edge/c-cert.pem")
run_openssl(cms -sign -binary -outform DER -md sha256 -signer "${DIR}/edge/c-cert.pem" -inkey "${DIR}/edge/c-key.pem"
            -certfile "${DIR}/a-cert.pem" -in "${manifest}" -out "${DIR}/edge/same-serial.p7s")
run_openssl(cms -sign -binary -outform DER -md sha256 -signer "${DIR}/b-cert.pem" -inkey "${DIR}/b-key.pem"
            -in "${manifest}" -out "${DIR}/edge/by-b.p7s")
run_openssl(rsa -in "${DIR}/a-key.pem" -outform MSBLOB -out "${DIR}/edge/a-key.blob")
