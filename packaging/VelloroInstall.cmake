# Where the three components land under the install prefix. They sit in one folder of their own
# and load nothing from outside it but the system's libraries, so the folder can be moved.
include_guard(GLOBAL)

set(VELLORO_INSTALL_DIR "lib/velloro" CACHE STRING
    "Folder under the install prefix that holds the shipped components")
set(VELLORO_INSTALL_COMPONENT velloro)

# Shipped files and folders are readable by everyone whatever the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# `shipped` builds what the package holds and nothing else (no tests, tools or benchmarks).
add_custom_target(shipped)

# Installs a shipped program or add-on into the components' folder.
function(velloro_install target)
  add_dependencies(shipped ${target})
  install(TARGETS ${target}
    RUNTIME DESTINATION ${VELLORO_INSTALL_DIR} COMPONENT ${VELLORO_INSTALL_COMPONENT}
    LIBRARY DESTINATION ${VELLORO_INSTALL_DIR} COMPONENT ${VELLORO_INSTALL_COMPONENT})
endfunction()
