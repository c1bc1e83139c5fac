# Delay-loaded system DLLs for the Windows program. A DLL that is not one of
# Windows' KnownDLLs, when imported statically, is looked for in the
# executable's own folder first, before the entry runs: a file of that name
# dropped beside the exe (a Downloads folder) would run inside the program.
# Delay-loaded, the DLL is loaded at its first call instead, after the entry
# has limited the search to System32 (SetDefaultDllDirectories, see
# core/dll_search.h).
#
# For each DLL a delay-import library is made from the names the toolchain's
# own import library exports (x86_64-w64-mingw32-dlltool --output-delaylib)
# under the import library's own name, in a folder that is searched before
# the toolchain's: every "-lcrypt32" of the link, whoever asks for it (libcurl,
# the window's OpenGL), then resolves to the delay-loading one.
#   quastel_delay_load(target dll-name...)   e.g. quastel_delay_load(exe bcrypt crypt32)
function(quastel_delay_load target)
  find_program(QUASTEL_DLLTOOL NAMES ${MINGW_TRIPLE}-dlltool REQUIRED)
  find_program(QUASTEL_NM NAMES ${MINGW_TRIPLE}-nm REQUIRED)
  set(dir ${CMAKE_BINARY_DIR}/delayload)
  file(MAKE_DIRECTORY ${dir})
  foreach(name IN LISTS ARGN)
    string(TOLOWER "${name}" name)
    set(implib ${MINGW_SYSROOT}/lib/lib${name}.a)
    set(out ${dir}/lib${name}.a)
    if(NOT EXISTS ${implib})
      message(FATAL_ERROR "no import library ${implib} to delay-load ${name}.dll from")
    endif()
    if(NOT EXISTS ${out} OR ${implib} IS_NEWER_THAN ${out})
      # Functions only: a member with both the call thunk (T name) and the
      # import slot (I __imp_name). Data cannot be delay-loaded.
      execute_process(COMMAND ${QUASTEL_NM} ${implib} OUTPUT_VARIABLE symbols
        RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${QUASTEL_NM} ${implib} failed")
      endif()
      string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_@]*" thunks "${symbols}")
      set(def "LIBRARY ${name}.dll\nEXPORTS\n")
      foreach(t IN LISTS thunks)
        string(REGEX REPLACE "^[0-9a-f]+ T " "" fn "${t}")
        # Interface ids some import libraries list as if they were functions
        # (oleacc's IID_IAccessible) are data too: the program takes them from
        # libuuid or __uuidof.
        if(fn MATCHES "^(IID|CLSID|LIBID)_")
          continue()
        endif()
        if(symbols MATCHES " I __imp_${fn}\n")
          string(APPEND def "  ${fn}\n")
        endif()
      endforeach()
      file(WRITE ${dir}/${name}.def "${def}")
      execute_process(COMMAND ${QUASTEL_DLLTOOL} --input-def ${dir}/${name}.def
        --dllname ${name}.dll --output-delaylib ${out} RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "dlltool could not make the delay-import library of ${name}.dll")
      endif()
    endif()
  endforeach()
  target_link_directories(${target} BEFORE PRIVATE ${dir})
  # The helper that loads a DLL at its first call; asked for up front, since
  # the archive comes before the objects that call through it.
  target_link_libraries(${target} PRIVATE delayimp)
  target_link_options(${target} PRIVATE LINKER:--undefined=__delayLoadHelper2)
endfunction()
