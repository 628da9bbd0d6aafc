# Makes the signed programs of the signature tests from the sample application and the satellite:
# signed with certificate A (the tests' "publisher"), with certificate B, signed with A and then
# altered (one byte of code flipped), the satellite signed with A, and the updater itself (UPDATER)
# signed with A, for the end-to-end runs of a signed updater.
# Arguments: OSSLSIGNCODE, EXE, DLL, UPDATER, DIR (holding a-cert.pem, a-key.pem, b-cert.pem, b-key.pem).
function(sign in out who)
  execute_process(COMMAND "${OSSLSIGNCODE}" sign -h sha256 -n "Zefro test" -certs "${DIR}/${who}-cert.pem"
                          -key "${DIR}/${who}-key.pem" -in "${in}" -out "${out}.tmp"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out_text ERROR_VARIABLE out_text)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "signing ${in} failed:\n${out_text}")
  endif()
  file(RENAME "${out}.tmp" "${out}")
endfunction()

sign("${EXE}" "${DIR}/zefro-a.exe" a)
sign("${EXE}" "${DIR}/zefro-b.exe" b)
sign("${DLL}" "${DIR}/satellite-a.ENU" a)
sign("${UPDATER}" "${DIR}/update-a.exe" a)
# The first byte of the code section (the headers take 0x400 bytes): a change the digest covers.
file(COPY_FILE "${DIR}/zefro-a.exe" "${DIR}/zefro-altered.exe")
execute_process(COMMAND sh -c [=[b=$(od -An -tu1 -j1024 -N1 zefro-altered.exe | tr -d ' ') && printf "\\$(printf %o $((255 - b)))" | dd of=zefro-altered.exe bs=1 seek=1024 conv=notrunc 2>/dev/null]=]
                WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not alter the signed program")
endif()
