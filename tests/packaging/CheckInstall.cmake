# Installs the build into PREFIX and checks what the desktop needs there: the program, the
# launcher entry that hands it the files it opens, the file types (read back through
# shared-mime-info's own database) and the icon.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${errors}")
endif()

function(expect_file path)
  if(NOT EXISTS ${PREFIX}/${path})
    message(FATAL_ERROR "missing after install: ${path}")
  endif()
endfunction()

expect_file(bin/tolvan)
expect_file(share/applications/tolvan.desktop)
expect_file(share/mime/packages/tolvan.xml)
foreach(size 16 32 64 128 256)
  expect_file(share/icons/hicolor/${size}x${size}/apps/tolvan.png)
endforeach()

file(STRINGS ${PREFIX}/share/applications/tolvan.desktop entry)
foreach(line "Exec=tolvan %F" "Icon=tolvan" "Type=Application"
             "MimeType=application/x-tolvan-session;application/x-har;")
  list(FIND entry "${line}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "tolvan.desktop lacks \"${line}\"")
  endif()
endforeach()

find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
if(DESKTOP_FILE_VALIDATE)
  execute_process(COMMAND ${DESKTOP_FILE_VALIDATE} ${PREFIX}/share/applications/tolvan.desktop
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "desktop-file-validate: ${output}")
  endif()
endif()

# The database built from the installed package knows both file types by their endings.
find_program(UPDATE_MIME_DATABASE update-mime-database REQUIRED)
execute_process(COMMAND ${UPDATE_MIME_DATABASE} ${PREFIX}/share/mime
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR output MATCHES "[Ee]rror|[Ww]arning")
  message(FATAL_ERROR "update-mime-database: ${output}")
endif()
file(STRINGS ${PREFIX}/share/mime/globs globs)
foreach(glob "application/x-tolvan-session:*.tlvs" "application/x-har:*.har")
  list(FIND globs "${glob}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the MIME database lacks ${glob}")
  endif()
endforeach()
