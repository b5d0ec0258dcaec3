# Runs manifest-gen on the product's manifest with the build's bundle folder, once as it is and
# once with one of its icons swapped for a faulty one, and expects each faulty icon to stop the
# build with the reason: an icon the host would refuse when it loads the record never ships.
#
#   cmake -DMANIFEST_GEN=<program> -DSOURCE_DIR=<tree> -DBUNDLE_DIR=<bundle folder> -DFIXTURES=<icon fixtures>
#         -DWORK_DIR=<scratch folder> -P bundle_icons.cmake

cmake_minimum_required(VERSION 3.25)

# name | the icon replaced | the file put in its place | expected: OK or FAIL:<text>
set(cases
  "as built|-|-|OK"
  "grey|icons/32x32.png|${FIXTURES}/grey.png|FAIL:icons/32x32.png: monochrome icons are not supported"
  "grey with alpha|icons/128x128.png|${FIXTURES}/grey-alpha.png|FAIL:icons/128x128.png: monochrome icons are not supported"
  "1-bit colour|icons/128x128@2x.png|${FIXTURES}/one-bit.png|FAIL:icons/128x128@2x.png: monochrome icons are not supported"
  "colour of the wrong size|icons/32x32.png|${FIXTURES}/colour.png|FAIL:icons/32x32.png: the image is 4x4, its name says 32x32"
  "not an icns file|icons/icon.icns|${FIXTURES}/colour.png|FAIL:icons/icon.icns: not an icns file"
  "missing|icons/icon.ico||FAIL:cannot read")

set(failures 0)
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 icon)
  list(GET fields 2 replacement)
  list(GET fields 3 expected)
  set(bundle ${WORK_DIR}/bundle)
  set(out ${WORK_DIR}/out)
  file(REMOVE_RECURSE ${WORK_DIR})
  file(COPY ${BUNDLE_DIR}/icons DESTINATION ${bundle})
  file(MAKE_DIRECTORY ${WORK_DIR}/dist)
  if(NOT icon STREQUAL "-")
    file(REMOVE ${bundle}/${icon})
    if(replacement)
      file(COPY_FILE ${replacement} ${bundle}/${icon})
    endif()
  endif()
  execute_process(COMMAND ${MANIFEST_GEN} --manifest ${SOURCE_DIR}/manifest --dist ${WORK_DIR}/dist --bundle ${bundle} --out ${out}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
  if(expected STREQUAL "OK")
    if(NOT result EQUAL 0)
      message(SEND_ERROR "${name}: manifest-gen failed: ${error}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(SUBSTRING "${expected}" 5 -1 text)
    string(FIND "${error}" "${text}" at)
    if(result EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "${name}: expected a failure saying \"${text}\", got ${result}: ${error}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
message(STATUS "every case passed")
