# System libraries (Debian 12 packages, see scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json REQUIRED)

# tavrik_pkg_config_target(<name> <modules>...): PkgConfig::<name> and
# <name>_INCLUDE_DIRS, <name>_CFLAGS_OTHER from two questions to pkg-config.
# pkg_check_modules asks a dozen and looks each library up; for gRPC each
# question re-reads Abseil's hundred .pc files: some 15 s of every configure.
function(tavrik_pkg_config_target name)
  foreach(_q cflags libs)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --${_q} ${ARGN} OUTPUT_VARIABLE _out
                    RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_rc)
      message(FATAL_ERROR "pkg-config found no ${ARGN}")
    endif()
    separate_arguments(_pc_${_q} UNIX_COMMAND "${_out}")
  endforeach()
  set(_inc)
  set(_copts)
  set(_dirs)
  set(_libs)
  set(_lopts)
  foreach(_f IN LISTS _pc_cflags)
    if(_f MATCHES "^-I(.+)")
      list(APPEND _inc ${CMAKE_MATCH_1})
    else()
      list(APPEND _copts ${_f})
    endif()
  endforeach()
  foreach(_f IN LISTS _pc_libs)
    if(_f MATCHES "^-L(.+)")
      list(APPEND _dirs ${CMAKE_MATCH_1})
    elseif(_f MATCHES "^-l(.+)")
      list(APPEND _libs ${CMAKE_MATCH_1})
    else()
      list(APPEND _lopts ${_f})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _libs)
  add_library(PkgConfig::${name} INTERFACE IMPORTED)
  set_target_properties(PkgConfig::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_inc}"
    INTERFACE_COMPILE_OPTIONS "${_copts}"
    INTERFACE_LINK_DIRECTORIES "${_dirs}"
    INTERFACE_LINK_LIBRARIES "${_libs}"
    INTERFACE_LINK_OPTIONS "${_lopts}")
  set(${name}_INCLUDE_DIRS "${_inc}" PARENT_SCOPE)
  set(${name}_CFLAGS_OTHER "${_copts}" PARENT_SCOPE)
  message(STATUS "Found ${ARGN}")
endfunction()

tavrik_pkg_config_target(GRPCPP grpc++ protobuf)
tavrik_pkg_config_target(RE2 re2)
tavrik_pkg_config_target(YAMLCPP yaml-cpp)
tavrik_pkg_config_target(CURL libcurl)
tavrik_pkg_config_target(HTTPLIB cpp-httplib)
tavrik_pkg_config_target(ARCHIVE libarchive)
tavrik_pkg_config_target(UTF8PROC libutf8proc)
tavrik_pkg_config_target(VTERM vterm)
tavrik_pkg_config_target(UUID uuid)
tavrik_pkg_config_target(AVAHI avahi-client)
# lazyssl reads OPENSSL_LINK_LIBRARIES, the libraries' paths.
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)

# libcurl's headers alone: the program loads the library on first use
# (cli/internal/curlapi); test programs and fakes link PkgConfig::CURL.
add_library(tavrik_curl_headers INTERFACE)
target_include_directories(tavrik_curl_headers INTERFACE ${CURL_INCLUDE_DIRS})
target_compile_options(tavrik_curl_headers INTERFACE ${CURL_CFLAGS_OTHER})

# libavahi-client's headers alone, likewise: the program loads the library
# when a command first browses DNS-SD (cli/internal/zeroconf).
add_library(tavrik_avahi_headers INTERFACE)
target_include_directories(tavrik_avahi_headers INTERFACE ${AVAHI_INCLUDE_DIRS})
target_compile_options(tavrik_avahi_headers INTERFACE ${AVAHI_CFLAGS_OTHER})

# OpenSSL's headers alone, likewise: the program loads libssl when it first
# calls an OpenSSL function (cli/internal/lazyssl).
add_library(tavrik_openssl_headers INTERFACE)
target_include_directories(tavrik_openssl_headers INTERFACE ${OPENSSL_INCLUDE_DIRS})
target_compile_options(tavrik_openssl_headers INTERFACE ${OPENSSL_CFLAGS_OTHER})

find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# The program links gRPC, protobuf, RE2, Abseil, yaml-cpp, utf8proc, libuuid, libvterm
# and libstdc++ statically: loading and relocating shared libraries dominates
# a short command's start-up. OpenSSL stays shared, so security updates
# reach it, and is loaded on first use where the forwarding functions exist
# (tavrik_openssl, cli/internal/lazyssl). Targets with the property
# TAVRIK_STATIC_LIBS get the archives and tavrik_openssl; the test programs
# keep the shared libraries, which link faster. A library without its
# archive in the machine's library folders is linked shared.
set(_archive_dirs /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib)
execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l grpc++ protobuf re2
                OUTPUT_VARIABLE _grpc_static_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(_grpc_static_libs UNIX_COMMAND "${_grpc_static_libs}")
set(_archives)
set(_system_libs)
foreach(_l IN LISTS _grpc_static_libs)
  string(REGEX REPLACE "^-l" "" _n "${_l}")
  find_file(_archive_${_n} lib${_n}.a PATHS ${_archive_dirs} NO_DEFAULT_PATH)
  if(_n MATCHES "^(grpc|grpc\\+\\+|gpr|upb|address_sorting|cares|re2|protobuf|absl_.*)$"
     AND _archive_${_n})
    list(APPEND _archives ${_archive_${_n}})
  elseif(_l MATCHES "^-l(ssl|crypto)$")
    list(APPEND _system_libs tavrik_openssl)
  elseif(_l MATCHES "^-l")
    list(APPEND _system_libs ${_l})
  endif()
endforeach()
list(REMOVE_DUPLICATES _archives)
list(REMOVE_DUPLICATES _system_libs)
string(JOIN "," _archive_list ${_archives})
add_library(tavrik_grpc_static INTERFACE)
target_link_libraries(tavrik_grpc_static INTERFACE "$<LINK_GROUP:RESCAN,${_archive_list}>"
                      ${_system_libs} Threads::Threads)
target_link_options(tavrik_grpc_static INTERFACE "LINKER:--as-needed")
foreach(_t PkgConfig::GRPCPP PkgConfig::RE2)
  get_target_property(_shared ${_t} INTERFACE_LINK_LIBRARIES)
  string(MAKE_C_IDENTIFIER "${_t}_shared" _shared_target)
  add_library(${_shared_target} INTERFACE)
  target_link_libraries(${_shared_target} INTERFACE ${_shared})
  set_target_properties(${_t} PROPERTIES INTERFACE_LINK_LIBRARIES
    "$<IF:$<BOOL:$<TARGET_PROPERTY:TAVRIK_STATIC_LIBS>>,tavrik_grpc_static,${_shared_target}>")
endforeach()

get_target_property(_shared PkgConfig::OPENSSL INTERFACE_LINK_LIBRARIES)
add_library(PkgConfig_OPENSSL_shared INTERFACE)
target_link_libraries(PkgConfig_OPENSSL_shared INTERFACE ${_shared})
set_target_properties(PkgConfig::OPENSSL PROPERTIES INTERFACE_LINK_LIBRARIES
  "$<IF:$<BOOL:$<TARGET_PROPERTY:TAVRIK_STATIC_LIBS>>,tavrik_openssl,PkgConfig_OPENSSL_shared>")

# The small C and C++ libraries, each an archive for TAVRIK_STATIC_LIBS targets.
foreach(_pair "PkgConfig::YAMLCPP=yaml-cpp" "PkgConfig::UTF8PROC=utf8proc" "PkgConfig::UUID=uuid"
              "PkgConfig::VTERM=vterm")
  string(REPLACE "=" ";" _pair "${_pair}")
  list(GET _pair 0 _t)
  list(GET _pair 1 _n)
  find_file(_archive_${_n} lib${_n}.a PATHS ${_archive_dirs} NO_DEFAULT_PATH)
  if(NOT _archive_${_n})
    continue()
  endif()
  get_target_property(_shared ${_t} INTERFACE_LINK_LIBRARIES)
  string(MAKE_C_IDENTIFIER "${_t}_shared" _shared_target)
  add_library(${_shared_target} INTERFACE)
  target_link_libraries(${_shared_target} INTERFACE ${_shared})
  set_target_properties(${_t} PROPERTIES INTERFACE_LINK_LIBRARIES
    "$<IF:$<BOOL:$<TARGET_PROPERTY:TAVRIK_STATIC_LIBS>>,${_archive_${_n}},${_shared_target}>")
endforeach()
