# Authenticode signing of the Windows program in a release build. Without a
# certificate nothing is signed and the build is as before.
#   quastel_authenticode(target [description])   (the description: "Quastel Installer")
set(QUASTEL_AUTHENTICODE_CERT "" CACHE FILEPATH
    "Authenticode certificate: PEM (with QUASTEL_AUTHENTICODE_KEY) or PKCS#12 (.pfx/.p12); empty: the release exe is not signed")
set(QUASTEL_AUTHENTICODE_KEY "" CACHE FILEPATH "The certificate's private key (PEM or DER), for a PEM certificate")
set(QUASTEL_AUTHENTICODE_PASSWORD_FILE "" CACHE FILEPATH "A file holding the key's password, if it has one")
set(QUASTEL_AUTHENTICODE_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 time-stamping server for the signature (empty: no time stamp)")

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
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOSSLSIGNCODE=${QUASTEL_OSSLSIGNCODE} -DEXE=$<TARGET_FILE:${target}>
            -DCERT=${QUASTEL_AUTHENTICODE_CERT} -DKEY=${QUASTEL_AUTHENTICODE_KEY}
            -DPASSWORD_FILE=${QUASTEL_AUTHENTICODE_PASSWORD_FILE}
            -DTIMESTAMP_URL=${QUASTEL_AUTHENTICODE_TIMESTAMP_URL} -DDESCRIPTION=${description}
            -P ${PROJECT_SOURCE_DIR}/cmake/AuthenticodeSign.cmake
    COMMENT "Signing $<TARGET_FILE_NAME:${target}> (Authenticode)"
    VERBATIM)
endfunction()
