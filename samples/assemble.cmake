# Assembles the complete sample: an installation with the sample application as its zefro.exe and
# this build's (unsigned) updater beside it, a release with a newer zefro.exe, and the registry file
# with the staged zefro.exe's size filled in. Copy ZefroSample to C:\, import zefro-sample.reg and
# run C:\ZefroSample\App\update.exe.
#   cmake -DSAMPLES=<source samples/> -DZEFRO=<fakezefro.exe> -DUPDATER=<update.exe>
#         -DSATELLITE=<update.ENU> -DOUT=<folder> -P assemble.cmake
foreach(var SAMPLES ZEFRO UPDATER SATELLITE OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "assemble.cmake: ${var} is not set")
  endif()
endforeach()

set(root ${OUT}/ZefroSample)
file(REMOVE_RECURSE ${root})
file(MAKE_DIRECTORY ${root}/App64 ${root}/ASCOM)
file(COPY ${SAMPLES}/installed/ DESTINATION ${root}/App)
file(COPY ${SAMPLES}/release/ DESTINATION ${root}/Staging)
configure_file(${ZEFRO} ${root}/App/zefro.exe COPYONLY)
configure_file(${UPDATER} ${root}/App/update.exe COPYONLY)
configure_file(${SATELLITE} ${root}/App/update.ENU COPYONLY)

# The release's zefro.exe differs from the installed one, as a new version would: the same program
# with a few bytes after its image, which Windows does not load.
configure_file(${ZEFRO} ${root}/Staging/zefro.exe COPYONLY)
file(APPEND ${root}/Staging/zefro.exe "Zefro sample release\n")
file(SIZE ${root}/Staging/zefro.exe size)

file(READ ${SAMPLES}/zefro-sample.reg reg)
string(REPLACE "\"export.dll\"=\"32\"" "\"export.dll\"=\"32\"\n\"zefro.exe\"=\"${size}\"" reg "${reg}")
if(NOT reg MATCHES "\"zefro.exe\"=\"${size}\"")
  message(FATAL_ERROR "assemble.cmake: no \"export.dll\" size in ${SAMPLES}/zefro-sample.reg to add zefro.exe's after")
endif()
file(WRITE ${OUT}/zefro-sample.reg "${reg}")
