# Packs a program folder into the update archive and signs it with minisign.
#   cmake -DPROGRAM_FOLDER=<folder> -DOUTPUT=<file.tar.gz> -DVERSION=<x.y.z> -DKEY=<minisign secret key>
#         -P cmake/UpdateArchive.cmake
# The archive holds one folder, "kelvane", with the folder's contents; the signature's trusted comment names
# the version, which the updater requires to be the one its manifest offers.
foreach(required PROGRAM_FOLDER OUTPUT VERSION KEY)
  if(NOT ${required})
    message(FATAL_ERROR "UpdateArchive: ${required} is not set (the signing key: KELVANE_UPDATE_SIGNING_KEY)")
  endif()
endforeach()
if(NOT EXISTS ${PROGRAM_FOLDER}/kelvane)
  message(FATAL_ERROR "UpdateArchive: ${PROGRAM_FOLDER} holds no kelvane executable")
endif()
find_program(MINISIGN minisign REQUIRED)

get_filename_component(output_dir ${OUTPUT} DIRECTORY)
get_filename_component(output_name ${OUTPUT} NAME)
set(pack_dir ${output_dir}/.update-pack)
file(REMOVE_RECURSE ${pack_dir})
file(MAKE_DIRECTORY ${pack_dir})
file(COPY ${PROGRAM_FOLDER}/ DESTINATION ${pack_dir}/kelvane FOLLOW_SYMLINK_CHAIN)
file(REMOVE ${OUTPUT} ${OUTPUT}.minisig)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${OUTPUT} kelvane WORKING_DIRECTORY ${pack_dir}
                RESULT_VARIABLE packed)
file(REMOVE_RECURSE ${pack_dir})
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "UpdateArchive: packing ${OUTPUT} failed")
endif()
string(TIMESTAMP now "%s" UTC)
execute_process(COMMAND ${MINISIGN} -S -s ${KEY} -m ${OUTPUT} -x ${OUTPUT}.minisig
                        -t "timestamp:${now}\tfile:${output_name}\tversion:${VERSION}"
                RESULT_VARIABLE signed)
if(NOT signed EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "UpdateArchive: signing ${OUTPUT} with ${KEY} failed")
endif()
message(STATUS "Update archive: ${OUTPUT} (signature ${OUTPUT}.minisig)")
