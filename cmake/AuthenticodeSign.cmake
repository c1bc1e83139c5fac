# Signs a Windows executable in place with Authenticode (Debian's
# osslsigncode): SHA-256, the program's description, and a time stamp when a
# time-stamping server is given. The build runs it after linking the program
# when QUASTEL_AUTHENTICODE_CERT is set (cmake/Authenticode.cmake).
#   cmake -DOSSLSIGNCODE=... -DEXE=... -DCERT=... [-DKEY=...] [-DPASSWORD_FILE=...]
#         [-DTIMESTAMP_URL=...] [-DDESCRIPTION=...] -P AuthenticodeSign.cmake
# CERT is a PEM certificate (chain) with its PEM or DER key in KEY, or a
# PKCS#12 file (.pfx, .p12) holding both; PASSWORD_FILE holds the key's
# password. The signed file replaces the exe only once signing succeeded.
foreach(var OSSLSIGNCODE EXE CERT)
  if(NOT ${var})
    message(FATAL_ERROR "AuthenticodeSign.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT DESCRIPTION)
  set(DESCRIPTION "Quastel Installer")
endif()
if(CERT MATCHES "\\.(pfx|p12)$")
  set(credentials -pkcs12 ${CERT})
else()
  if(NOT KEY)
    message(FATAL_ERROR "the Authenticode certificate ${CERT} needs its key (QUASTEL_AUTHENTICODE_KEY)")
  endif()
  set(credentials -certs ${CERT} -key ${KEY})
endif()
if(PASSWORD_FILE)
  list(APPEND credentials -readpass ${PASSWORD_FILE})
endif()
set(stamp)
if(TIMESTAMP_URL)
  set(stamp -ts ${TIMESTAMP_URL})
endif()
set(signed ${EXE}.signed)
file(REMOVE ${signed})
execute_process(
  COMMAND ${OSSLSIGNCODE} sign ${credentials} -h sha256 -n ${DESCRIPTION} ${stamp}
          -in ${EXE} -out ${signed}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  file(REMOVE ${signed})
  message(FATAL_ERROR "signing ${EXE} failed:\n${out}")
endif()
file(RENAME ${signed} ${EXE})
