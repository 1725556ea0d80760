# One library per folder, each with its own include scope. A header is seen
# by a target only through the libraries it links: every library exposes its
# folder's headers as links under build/include/<library>/, at their path
# from the source root. An include that runs against the direction of the
# layers (README, Layout) finds no such file and does not build.

# The message tables are plain definitions shared beyond their folder (the
# catalog generator reads them too): they are exposed by one interface
# library, never by their folder's library.
set(OMBRIX_MESSAGE_TABLE_HEADERS
  agent/h24x7/h24x7_messages.h
  agent/hv/gpci_messages.h
  agent/hv/processor_messages.h
  agent/pd/pd_bus_messages.h
  agent/samplers/buz_messages.h
  agent/samplers/sampler_messages.h
  agent/system/system_messages.h
  agent/partition/partition_messages.h
  agent/registry/registry_messages.h)

# ombrix_expose(TARGET SCOPE header...): makes the headers (paths from the
# source root) visible to TARGET and, with PUBLIC or INTERFACE, its users.
function(ombrix_expose target scope)
  set(dir ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  foreach(header ${ARGN})
    get_filename_component(parent ${dir}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${header} ${dir}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${dir})
endfunction()

# ombrix_module(NAME target DIR folder [EXCLUDE file...] [DEPS library...]):
# a static library of the folder's .cpp files (an interface library when it
# has none) that exposes the folder's own headers and links DEPS.
function(ombrix_module)
  cmake_parse_arguments(M "" "NAME;DIR" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${M_DIR}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${M_DIR}/*.h)
  foreach(excluded ${M_EXCLUDE})
    list(REMOVE_ITEM sources ${M_DIR}/${excluded})
  endforeach()
  if(headers)
    list(REMOVE_ITEM headers ${OMBRIX_MESSAGE_TABLE_HEADERS})
  endif()
  list(TRANSFORM sources PREPEND ${CMAKE_SOURCE_DIR}/)
  if(sources)
    add_library(${M_NAME} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${M_NAME} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_link_libraries(${M_NAME} ${scope} ${M_DEPS})
  ombrix_expose(${M_NAME} ${scope} ${headers})
endfunction()
