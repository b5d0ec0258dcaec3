# The organisations allowed on the production environment: deployment values, kept beside the
# deployment hosts as "production_organizations" in manifest/deployment.json, or given as
# VANTORELLE_PRODUCTION_ORGANIZATIONS (ids separated by ";" or ","), which then replaces the file's.
#
# Only a release build reads them into its page (VANTORELLE_PAGE_ORGANIZATIONS, handed to the page's
# build as VITE_PRODUCTION_ORGANIZATIONS); its configure stops when they are missing or not UUIDs,
# rather than build a page whose production gate is open. Development and end-to-end builds have no
# gate: their "production" services are the dev service, whose organisation must keep working.

set(VANTORELLE_PAGE_ORGANIZATIONS "")

function(vantorelle_read_production_organizations deployment_file out)
  file(READ ${deployment_file} deployment)
  string(JSON kind ERROR_VARIABLE missing TYPE "${deployment}" production_organizations)
  if(missing)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  if(NOT kind STREQUAL "ARRAY")
    message(FATAL_ERROR "${deployment_file}: \"production_organizations\" must be a list of organisation ids")
  endif()
  string(JSON count LENGTH "${deployment}" production_organizations)
  set(ids "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON id GET "${deployment}" production_organizations ${i})
      list(APPEND ids "${id}")
    endforeach()
  endif()
  set(${out} "${ids}" PARENT_SCOPE)
endfunction()

if(NOT VANTORELLE_BUILD_OVERRIDES)
  set(deployment_file ${CMAKE_SOURCE_DIR}/manifest/deployment.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${deployment_file})
  if(DEFINED VANTORELLE_PRODUCTION_ORGANIZATIONS)
    string(REPLACE "," ";" organization_ids "${VANTORELLE_PRODUCTION_ORGANIZATIONS}")
    set(organization_source "VANTORELLE_PRODUCTION_ORGANIZATIONS")
  else()
    vantorelle_read_production_organizations(${deployment_file} organization_ids)
    set(organization_source "\"production_organizations\" of ${deployment_file}")
  endif()
  list(TRANSFORM organization_ids STRIP)
  list(REMOVE_ITEM organization_ids "")
  if(NOT organization_ids)
    message(FATAL_ERROR
      "A release build needs the organisations allowed on the production environment, and ${organization_source} "
      "names none. List their ids (UUIDs) in \"production_organizations\" of manifest/deployment.json, or give "
      "-DVANTORELLE_PRODUCTION_ORGANIZATIONS=<id>,<id>.")
  endif()
  string(REPEAT "[0-9a-fA-F]" 4 hex4)
  set(uuid_pattern "^${hex4}${hex4}-${hex4}-${hex4}-${hex4}-${hex4}${hex4}${hex4}$")
  foreach(id IN LISTS organization_ids)
    if(NOT id MATCHES "${uuid_pattern}")
      message(FATAL_ERROR
        "A release build's production organisations must be UUIDs (8-4-4-4-12 hexadecimal digits): "
        "\"${id}\" of ${organization_source} is not one.")
    endif()
  endforeach()
  string(TOLOWER "${organization_ids}" organization_ids)
  list(REMOVE_DUPLICATES organization_ids)
  list(JOIN organization_ids "," VANTORELLE_PAGE_ORGANIZATIONS)
  list(LENGTH organization_ids organization_count)
  message(STATUS "Production environment open to ${organization_count} organisation(s)")
endif()
set(VANTORELLE_PAGE_ORGANIZATIONS "${VANTORELLE_PAGE_ORGANIZATIONS}" CACHE INTERNAL "The production organisations built into the page")
