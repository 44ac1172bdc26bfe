# The application bundle: `cmake --install` lays out the program folder under <prefix>/lib/kelvane (the
# executable, its plugin folder, the watermark, the icons and the desktop entry), links <prefix>/bin/kelvane to
# it and puts the desktop entry and icons where desktops look. The updater replaces the program folder as a
# whole, so everything the program reads at run time lies inside it.
set(KELVANE_PROGRAM_FOLDER lib/kelvane)
set(KELVANE_BUNDLE_ICONS 32x32.png 128x128.png 128x128@2x.png icon.icns orlith.ico)

install(TARGETS kelvane RUNTIME DESTINATION ${KELVANE_PROGRAM_FOLDER})
install(TARGETS gstkelvane LIBRARY DESTINATION ${KELVANE_PROGRAM_FOLDER}/gstreamer-1.0)
# The system plugins are copied, not linked: the folder must run on its own after an update.
foreach(name IN LISTS KELVANE_SYSTEM_PLUGINS)
  install(FILES ${GST_SYSTEM_PLUGIN_DIR}/libgst${name}.so DESTINATION ${KELVANE_PROGRAM_FOLDER}/gstreamer-1.0)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/resources/watermark.png DESTINATION ${KELVANE_PROGRAM_FOLDER})
list(TRANSFORM KELVANE_BUNDLE_ICONS PREPEND ${CMAKE_SOURCE_DIR}/icons/ OUTPUT_VARIABLE icon_files)
install(FILES ${icon_files} DESTINATION ${KELVANE_PROGRAM_FOLDER}/icons)
install(FILES ${CMAKE_SOURCE_DIR}/resources/com.kelvane.app.desktop DESTINATION ${KELVANE_PROGRAM_FOLDER})
install(FILES ${CMAKE_SOURCE_DIR}/resources/com.kelvane.app.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/icons/32x32.png DESTINATION share/icons/hicolor/32x32/apps
        RENAME com.kelvane.app.png)
install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128.png DESTINATION share/icons/hicolor/128x128/apps
        RENAME com.kelvane.app.png)
install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png DESTINATION share/icons/hicolor/256x256/apps
        RENAME com.kelvane.app.png)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../${KELVANE_PROGRAM_FOLDER}/kelvane \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/kelvane\" SYMBOLIC)
")

# The signed update archive: `cmake --build build --target update_archive` with KELVANE_UPDATE_SIGNING_KEY
# naming a minisign secret key writes build/kelvane-<version>-linux-x86_64.tar.gz and its .minisig.
set(KELVANE_UPDATE_SIGNING_KEY "" CACHE FILEPATH "minisign secret key that signs the update archive")
set(KELVANE_UPDATE_ARCHIVE ${CMAKE_BINARY_DIR}/kelvane-${PROJECT_VERSION}-linux-x86_64.tar.gz)
add_custom_target(update_archive
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/update-stage
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${CMAKE_BINARY_DIR}/update-stage
  COMMAND ${CMAKE_COMMAND} -DPROGRAM_FOLDER=${CMAKE_BINARY_DIR}/update-stage/${KELVANE_PROGRAM_FOLDER}
          -DOUTPUT=${KELVANE_UPDATE_ARCHIVE} -DVERSION=${PROJECT_VERSION} -DKEY=${KELVANE_UPDATE_SIGNING_KEY}
          -P ${CMAKE_SOURCE_DIR}/cmake/UpdateArchive.cmake
  DEPENDS kelvane gstkelvane
  COMMENT "Packing and signing the update archive"
  VERBATIM)
