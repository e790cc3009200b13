# Installs the launcher and the file managers' actions. They name the launcher, and the launcher
# zconv, by full path, which is known only now: `cmake --install --prefix` may choose another
# prefix than the build's. Set by the install rules: ZCONV_SOURCE, ZCONV_STAGE, ZCONV_BINDIR,
# ZCONV_LIBEXECDIR and ZCONV_DATADIR (the last three as GNUInstallDirs gives them).
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
foreach(dir BINDIR LIBEXECDIR DATADIR)
  if(IS_ABSOLUTE "${ZCONV_${dir}}")
    set(full_${dir} "${ZCONV_${dir}}")
  else()
    set(full_${dir} "${prefix}/${ZCONV_${dir}}")
  endif()
endforeach()
set(ZCONV_PROGRAM "${full_BINDIR}/zconv")
set(ZCONV_LAUNCH "${full_LIBEXECDIR}/zconv/launch")
if(NOT ZCONV_LAUNCH MATCHES "^/[A-Za-z0-9/._-]+$")
  # The launcher's path is the one word of it a terminal is given.
  message(FATAL_ERROR "The launcher's path ${ZCONV_LAUNCH} must be made of letters, digits and / . _ -")
endif()

# template, folder, name
set(files
    "launch.in|${full_LIBEXECDIR}/zconv|launch"
    "zconv-action.desktop.in|${full_DATADIR}/file-manager/actions|zconv.desktop"
    "zconv-servicemenu.desktop.in|${full_DATADIR}/kio/servicemenus|zconv.desktop"
    "zconv.nemo_action.in|${full_DATADIR}/nemo/actions|zconv.nemo_action"
    "zconv-thunarx.py.in|${full_DATADIR}/thunarx-python/extensions|zconv.py"
    "zconv-nautilus.py.in|${full_DATADIR}/nautilus-python/extensions|zconv.py")
foreach(entry IN LISTS files)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 template)
  list(GET entry 1 folder)
  list(GET entry 2 name)
  configure_file("${ZCONV_SOURCE}/${template}" "${ZCONV_STAGE}/${template}/${name}" @ONLY)
  if(name STREQUAL "launch")
    set(permissions PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    set(permissions PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  file(INSTALL DESTINATION "${folder}" TYPE FILE ${permissions} FILES "${ZCONV_STAGE}/${template}/${name}")
endforeach()
