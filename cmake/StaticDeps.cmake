# Libraries linked from their static archives. Every shared library costs
# each start of the program a mapping, its own relocations and symbol
# look-ups; a C++ one also brings the shared C++ runtime. Only the code the
# program calls is taken from an archive.
#
# Stay shared: the C library; Kerberos, which libssh calls and Debian ships
# no archive of; zstd, whose archive is built without the worker threads the
# firmware packer asks for.
#
# Provides rovial::<name> targets; each falls back to the shared library
# when the system has no archive of it. OpenSSL's own targets are pointed at
# its archives.

include_guard(GLOBAL)

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)

function(rovial_prefer_static target name)
  set(_archive "")
  if(NOT name IN_LIST ROVIAL_KEEP_SHARED)
    find_library(ROVIAL_ARCHIVE_${name} NAMES lib${name}.a)
    set(_archive "${ROVIAL_ARCHIVE_${name}}")
  endif()
  if(_archive)
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${_archive}")
  else()
    set(_shared_var ROVIAL_SHARED_${name})
    find_library(${_shared_var} NAMES ${name} REQUIRED)
    add_library(${target} UNKNOWN IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${${_shared_var}}")
  endif()
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
endfunction()

find_library(ROVIAL_ARCHIVE_crypto NAMES libcrypto.a)
find_library(ROVIAL_ARCHIVE_ssl NAMES libssl.a)
if(ROVIAL_ARCHIVE_crypto AND ROVIAL_ARCHIVE_ssl)
  set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION "${ROVIAL_ARCHIVE_crypto}"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")
  set_target_properties(OpenSSL::SSL PROPERTIES
    IMPORTED_LOCATION "${ROVIAL_ARCHIVE_ssl}"
    INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
endif()

set(ROVIAL_KEEP_SHARED zstd)

# Each with what its archive needs (Debian's pkg-config files, --static).
rovial_prefer_static(rovial::z z)
rovial_prefer_static(rovial::zstd zstd Threads::Threads)
rovial_prefer_static(rovial::lzma lzma Threads::Threads)
rovial_prefer_static(rovial::lz4 lz4)
rovial_prefer_static(rovial::bz2 bz2)
rovial_prefer_static(rovial::acl acl)
rovial_prefer_static(rovial::nettle nettle)
rovial_prefer_static(rovial::icudata icudata)
rovial_prefer_static(rovial::icuuc icuuc rovial::icudata Threads::Threads ${CMAKE_DL_LIBS} m)
rovial_prefer_static(rovial::icui18n icui18n rovial::icuuc)
rovial_prefer_static(rovial::xml2 xml2 rovial::icui18n rovial::icuuc rovial::z rovial::lzma m)
rovial_prefer_static(rovial::archive archive
  rovial::nettle rovial::acl rovial::lzma rovial::lz4 rovial::bz2 rovial::zstd rovial::z rovial::xml2)
rovial_prefer_static(rovial::ssh ssh OpenSSL::Crypto rovial::z gssapi_krb5)
rovial_prefer_static(rovial::protobuf_lite protobuf-lite Threads::Threads)
