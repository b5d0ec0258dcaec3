# Configures this source tree as a release build with production organisations that are missing or
# not UUIDs, and expects each configure to stop with a message saying what to fix; with good ones (the
# deployment file's own, or given) the configure passes and hands them to the page's build. A
# development configure needs none and its page has no gate.
#
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> -DGENERATOR=Ninja -P release_organizations.cmake

cmake_minimum_required(VERSION 3.25)
set(A 6f1c2a9e-4b7d-4e3a-9c51-2d8e7f0a4b16)
set(B b3e8d0f4-91a6-4c2f-8e7b-5a0d3c9f1e28)
set(C 0D9E5C1A-7B3F-4A2E-8C6D-1F0B9A8E7D65)

# name | release or dev | the setting given ("-" for none) | expected: FAIL:<text> or the page's ids ("" for no gate).
# The cases configure one build folder in turn (a reconfigure is quick); the one that gives no setting
# comes first, before any case has put one into the cache.
set(cases
  "deployment file|release|-|${A},${B}"
  "missing|release|VANTORELLE_PRODUCTION_ORGANIZATIONS=|FAIL:needs the organisations allowed on the production environment"
  "blank|release|VANTORELLE_PRODUCTION_ORGANIZATIONS= , |FAIL:names none"
  "not a uuid|release|VANTORELLE_PRODUCTION_ORGANIZATIONS=${A},org-one|FAIL:\"org-one\" of VANTORELLE_PRODUCTION_ORGANIZATIONS is not one"
  "uuid without dashes|release|VANTORELLE_PRODUCTION_ORGANIZATIONS=6f1c2a9e4b7d4e3a9c512d8e7f0a4b16|FAIL:must be UUIDs"
  "given|release|VANTORELLE_PRODUCTION_ORGANIZATIONS=${C}, ${A}|0d9e5c1a-7b3f-4a2e-8c6d-1f0b9a8e7d65,${A}"
  "development without|dev|VANTORELLE_PRODUCTION_ORGANIZATIONS=|"
  "development ignores|dev|VANTORELLE_PRODUCTION_ORGANIZATIONS=not-a-uuid|")

set(failures 0)
set(build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${build})
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 kind)
  list(GET fields 2 setting)
  list(LENGTH fields count)
  set(expected "")
  if(count GREATER 3)
    list(GET fields 3 expected)
  endif()
  set(args -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR} -DVANTORELLE_BUILD_TESTS=OFF -DVANTORELLE_BUILD_RUNTIME=OFF)
  if(kind STREQUAL "dev")
    list(APPEND args -DVANTORELLE_BUILD_OVERRIDES=ON)
  else()
    list(APPEND args -DVANTORELLE_BUILD_OVERRIDES=OFF)
  endif()
  if(NOT setting STREQUAL "-")
    list(APPEND args "-D${setting}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${args} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected MATCHES "^FAIL:(.*)$")
    string(REPLACE "\n" " " said "${err}")
    string(REGEX REPLACE " +" " " said "${said}")
    string(FIND "${said}" "${CMAKE_MATCH_1}" at)
    if(result EQUAL 0)
      message(SEVERE_WARNING "${name}: the release configure passed; it should have stopped")
      math(EXPR failures "${failures} + 1")
    elseif(at LESS 0)
      message(SEVERE_WARNING "${name}: the configure stopped without saying \"${CMAKE_MATCH_1}\":\n${err}")
      math(EXPR failures "${failures} + 1")
    else()
      string(REGEX MATCH "CMake Error at [^\n]*\n(.*)" said "${err}")
      string(REGEX REPLACE "\n *" " " said "${CMAKE_MATCH_1}")
      string(REGEX REPLACE " *Call Stack.*| *-- Configuring incomplete.*" "" said "${said}")
      message(STATUS "${name}: stops, saying: ${said}")
    endif()
  else()
    if(NOT result EQUAL 0)
      message(SEVERE_WARNING "${name}: the configure failed:\n${err}")
      math(EXPR failures "${failures} + 1")
    else()
      # What the page's build is given: the ids in a release build, never any in a development one.
      file(READ ${build}/build.ninja ninja)
      if(expected STREQUAL "")
        set(wanted "--unset=VITE_PRODUCTION_ORGANIZATIONS")
      else()
        set(wanted "VITE_PRODUCTION_ORGANIZATIONS=${expected} ")
      endif()
      string(FIND "${ninja}" "${wanted}" at)
      string(REGEX MATCH "VITE_PRODUCTION_ORGANIZATIONS=[^ ]*" given "${ninja}")
      if(at LESS 0)
        message(SEVERE_WARNING "${name}: the page's build is not given \"${wanted}\" (it is given \"${given}\")")
        math(EXPR failures "${failures} + 1")
      else()
        message(STATUS "${name}: the page's build is given \"${wanted}\"")
      endif()
    endif()
  endif()
endforeach()
# Nothing of the run stays in the build folder.
file(REMOVE_RECURSE ${WORK_DIR})

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
message(STATUS "all cases passed")
