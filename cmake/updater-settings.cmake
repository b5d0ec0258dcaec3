# The updater's build settings: the feed's host and the minisign public key that packages must
# be signed with go into the hosting manifest (manifest-gen --set); development builds also get
# an extra trust anchor for the dev service's HTTPS feed. A release build takes the values of
# manifest/deployment.json unless these are given.
set(VANTORELLE_DOWNLOADS_HOST "" CACHE STRING "Host (and port) of the update feed; empty: manifest/deployment.json")
set(VANTORELLE_UPDATER_PUBKEY "" CACHE STRING
  "The updater's minisign public key, the base64 of its key file; empty: manifest/deployment.json; \"dev\": a key made for this build tree (development builds only)")
set(VANTORELLE_UPDATER_CA_FILE "" CACHE FILEPATH "Extra trust anchor for the update feed (development builds only)")

set(VANTORELLE_MANIFEST_SETS "")
if(VANTORELLE_DOWNLOADS_HOST)
  list(APPEND VANTORELLE_MANIFEST_SETS --set "downloads_host=${VANTORELLE_DOWNLOADS_HOST}")
endif()

if(VANTORELLE_UPDATER_PUBKEY STREQUAL "dev")
  if(NOT VANTORELLE_BUILD_OVERRIDES)
    message(FATAL_ERROR "VANTORELLE_UPDATER_PUBKEY=dev is for development builds only")
  endif()
  # A signing key of this build tree's own: the tests sign their packages with it (minisign -S).
  set(VANTORELLE_UPDATER_DEV_KEY_DIR ${CMAKE_BINARY_DIR}/dev-service/updater-key)
  if(NOT EXISTS ${VANTORELLE_UPDATER_DEV_KEY_DIR}/updater.pub)
    find_program(MINISIGN_PROGRAM minisign REQUIRED)
    file(MAKE_DIRECTORY ${VANTORELLE_UPDATER_DEV_KEY_DIR})
    execute_process(
      COMMAND ${MINISIGN_PROGRAM} -G -W -f -p ${VANTORELLE_UPDATER_DEV_KEY_DIR}/updater.pub -s ${VANTORELLE_UPDATER_DEV_KEY_DIR}/updater.key
      RESULT_VARIABLE minisign_result OUTPUT_QUIET ERROR_VARIABLE minisign_error)
    if(NOT minisign_result EQUAL 0)
      message(FATAL_ERROR "cannot make the development update key: ${minisign_error}")
    endif()
  endif()
  execute_process(COMMAND base64 -w0 ${VANTORELLE_UPDATER_DEV_KEY_DIR}/updater.pub
    OUTPUT_VARIABLE updater_pubkey RESULT_VARIABLE base64_result)
  if(NOT base64_result EQUAL 0)
    message(FATAL_ERROR "cannot read the development update key")
  endif()
  list(APPEND VANTORELLE_MANIFEST_SETS --set "updater_pubkey=${updater_pubkey}")
  if(NOT VANTORELLE_UPDATER_CA_FILE)
    # The dev service writes its test CA here when started with --certs build/<preset>/dev-service/certs.
    set(VANTORELLE_UPDATER_CA_FILE ${CMAKE_BINARY_DIR}/dev-service/certs/ca.pem)
  endif()
elseif(VANTORELLE_UPDATER_PUBKEY)
  list(APPEND VANTORELLE_MANIFEST_SETS --set "updater_pubkey=${VANTORELLE_UPDATER_PUBKEY}")
endif()

configure_file(${CMAKE_SOURCE_DIR}/src/updates/updater_trust.cpp.in ${GENERATED_DIR}/updates/updater_trust.cpp @ONLY)
