# The installed layout: the program folder ${QV_INSTALL_DIR} under the prefix, read-only, marked
# so that the station keeps each operator's settings and data in a working folder of their own;
# the command-line programs reached through links on the command path.

set(QV_INSTALL_DIR lib/quorvant CACHE STRING "Program folder under the installation prefix")

# A link PREFIX/bin/NAME to the program folder's NAME (the programs resolve their own folder
# through the link).
function(qv_install_command_link name)
    install(CODE "
        set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
        file(MAKE_DIRECTORY \"\${bin}\")
        file(RELATIVE_PATH target \"\${CMAKE_INSTALL_PREFIX}/bin\"
             \"\${CMAKE_INSTALL_PREFIX}/${QV_INSTALL_DIR}/${name}\")
        file(CREATE_LINK \"\${target}\" \"\${bin}/${name}\" SYMBOLIC)
        message(STATUS \"Installing: \${bin}/${name} -> \${target}\")
    ")
endfunction()

# Manual pages of the command-line programs (docs/man/NAME.1).
function(qv_install_man_pages)
    foreach(name IN LISTS ARGN)
        install(FILES ${CMAKE_SOURCE_DIR}/docs/man/${name}.1 DESTINATION share/man/man1)
    endforeach()
endfunction()
