# Signs a Windows executable in place with Authenticode (Debian's
# osslsigncode): SHA-256, the program's description, and a time stamp when a
# time-stamping server is given. The build runs it after linking the program
# when QUASTEL_AUTHENTICODE_CERT is set (cmake/Authenticode.cmake).
#   cmake -DOSSLSIGNCODE=... -DEXE=... -DCERT=... [-DKEY=...] [-DPKCS11_MODULE=...]
#         [-DPKCS11_ENGINE=...] [-DPASSWORD_FILE=...] [-DTIMESTAMP_URL=...]
#         [-DDESCRIPTION=...] -P AuthenticodeSign.cmake
# CERT is a PEM certificate (chain) with its PEM or DER key in KEY, or a
# PKCS#12 file (.pfx, .p12) holding both. A key on a token or an HSM is a
# "pkcs11:" URI in KEY, used through the token's PKCS#11 module
# PKCS11_MODULE and OpenSSL's pkcs11 engine (PKCS11_ENGINE, or the one
# OpenSSL finds); CERT is then a PEM file or a "pkcs11:" URI on the token.
# PASSWORD_FILE holds the key's password or the token's PIN. The signed file
# replaces the exe only once signing succeeded.
foreach(var OSSLSIGNCODE EXE CERT)
  if(NOT ${var})
    message(FATAL_ERROR "AuthenticodeSign.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT DESCRIPTION)
  set(DESCRIPTION "Quastel Installer")
endif()
if(KEY MATCHES "^pkcs11:")
  if(NOT PKCS11_MODULE)
    message(FATAL_ERROR "the key ${KEY} is on a token: give its PKCS#11 module (QUASTEL_AUTHENTICODE_PKCS11_MODULE)")
  endif()
  set(credentials -pkcs11module ${PKCS11_MODULE})
  if(PKCS11_ENGINE)
    list(APPEND credentials -pkcs11engine ${PKCS11_ENGINE})
  endif()
  # A URI's attributes are parted by ";", which would part the argument too.
  string(REPLACE ";" "\\;" key "${KEY}")
  string(REPLACE ";" "\\;" cert "${CERT}")
  if(CERT MATCHES "^pkcs11:")
    list(APPEND credentials -pkcs11cert "${cert}")
  else()
    list(APPEND credentials -certs "${cert}")
  endif()
  list(APPEND credentials -key "${key}")
elseif(CERT MATCHES "\\.(pfx|p12)$")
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
