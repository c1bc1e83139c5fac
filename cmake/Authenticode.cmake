# Authenticode signing of the Windows program in a release build. Without a
# certificate nothing is signed and the build is as before.
#   quastel_authenticode(target [description])   (the description: "Quastel Installer")
# Code-signing keys are sold on a token or an HSM: the key is then a
# "pkcs11:" URI (RFC 7512) in QUASTEL_AUTHENTICODE_KEY, reached through the
# token's PKCS#11 module (and OpenSSL's pkcs11 engine, which osslsigncode
# finds by itself unless told where it is); the certificate is a PEM file or
# a "pkcs11:" URI of the one on the token.
set(QUASTEL_AUTHENTICODE_CERT "" CACHE STRING
    "Authenticode certificate: PEM (with QUASTEL_AUTHENTICODE_KEY), PKCS#12 (.pfx/.p12) or a pkcs11: URI; empty: the release exe is not signed")
set(QUASTEL_AUTHENTICODE_KEY "" CACHE STRING
    "The certificate's private key: a pkcs11: URI on the token, or a PEM or DER file")
set(QUASTEL_AUTHENTICODE_PKCS11_MODULE "" CACHE FILEPATH
    "The token's PKCS#11 module (.so), for a pkcs11: key")
set(QUASTEL_AUTHENTICODE_PKCS11_ENGINE "" CACHE FILEPATH
    "OpenSSL's pkcs11 engine (.so), for a pkcs11: key; empty: the one OpenSSL finds")
set(QUASTEL_AUTHENTICODE_PASSWORD_FILE "" CACHE FILEPATH
    "A file holding the key's password or the token's PIN, if it has one")
set(QUASTEL_AUTHENTICODE_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 time-stamping server for the signature (empty: no time stamp)")

# Said once per configure: a signature without a time stamp stops verifying
# when the certificate expires (one to three years), and every installed copy
# with it.
get_property(quastel_authenticode_warned GLOBAL PROPERTY QUASTEL_AUTHENTICODE_WARNED)
if(QUASTEL_AUTHENTICODE_CERT AND CMAKE_BUILD_TYPE STREQUAL "Release"
   AND NOT QUASTEL_AUTHENTICODE_TIMESTAMP_URL AND NOT quastel_authenticode_warned)
  set_property(GLOBAL PROPERTY QUASTEL_AUTHENTICODE_WARNED TRUE)
  message(WARNING "The release exe is signed without a time stamp "
          "(QUASTEL_AUTHENTICODE_TIMESTAMP_URL is empty): its signature stops verifying when the "
          "certificate expires. Give the certificate authority's RFC 3161 time-stamping server.")
endif()

function(quastel_authenticode target)
  set(description "Quastel Installer")
  if(ARGC GREATER 1)
    set(description "${ARGV1}")
  endif()
  if(NOT QUASTEL_AUTHENTICODE_CERT OR NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    return()
  endif()
  find_program(QUASTEL_OSSLSIGNCODE osslsigncode NO_CMAKE_FIND_ROOT_PATH)
  if(NOT QUASTEL_OSSLSIGNCODE)
    message(FATAL_ERROR "QUASTEL_AUTHENTICODE_CERT is set but osslsigncode is missing (scripts/setup.sh installs it)")
  endif()
  # A pkcs11: URI's ";" stays in its argument.
  string(REPLACE ";" "$<SEMICOLON>" cert "${QUASTEL_AUTHENTICODE_CERT}")
  string(REPLACE ";" "$<SEMICOLON>" key "${QUASTEL_AUTHENTICODE_KEY}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOSSLSIGNCODE=${QUASTEL_OSSLSIGNCODE} -DEXE=$<TARGET_FILE:${target}>
            -DCERT=${cert} -DKEY=${key}
            -DPKCS11_MODULE=${QUASTEL_AUTHENTICODE_PKCS11_MODULE}
            -DPKCS11_ENGINE=${QUASTEL_AUTHENTICODE_PKCS11_ENGINE}
            -DPASSWORD_FILE=${QUASTEL_AUTHENTICODE_PASSWORD_FILE}
            -DTIMESTAMP_URL=${QUASTEL_AUTHENTICODE_TIMESTAMP_URL} -DDESCRIPTION=${description}
            -P ${PROJECT_SOURCE_DIR}/cmake/AuthenticodeSign.cmake
    COMMENT "Signing $<TARGET_FILE_NAME:${target}> (Authenticode)"
    VERBATIM)
endfunction()
