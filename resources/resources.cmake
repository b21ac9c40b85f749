# Windows resources of the product's executables: the shared application manifest and a version
# record of their own, both read by Explorer, installers and support staff.
include_guard(GLOBAL)

# tiv_add_resources(TARGET DESCRIPTION): gives TARGET's executable the manifest and a version
# record whose file and product versions are the project's.
function(tiv_add_resources target description)
    set(TIV_RESOURCES_DIR ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    set(TIV_RESOURCE_DESCRIPTION "${description}")
    get_target_property(TIV_RESOURCE_INTERNAL_NAME ${target} NAME)
    set(TIV_RESOURCE_FILE_NAME ${TIV_RESOURCE_INTERNAL_NAME}${CMAKE_EXECUTABLE_SUFFIX})
    set(version_rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    configure_file(${TIV_RESOURCES_DIR}/version.rc.in ${version_rc} @ONLY)
    target_sources(${target} PRIVATE ${TIV_RESOURCES_DIR}/manifest.rc ${version_rc})
    # windres looks for the file a resource statement names in the include directories.
    set_property(SOURCE ${TIV_RESOURCES_DIR}/manifest.rc APPEND PROPERTY
        INCLUDE_DIRECTORIES ${TIV_RESOURCES_DIR})
    set_property(SOURCE ${TIV_RESOURCES_DIR}/manifest.rc APPEND PROPERTY
        OBJECT_DEPENDS ${TIV_RESOURCES_DIR}/app.manifest)
endfunction()
