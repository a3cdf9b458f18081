# libdatachannel, the WebRTC stack of the peer-to-peer tunnel, built from its release archive as
# part of this build (Debian packages neither it nor its ICE agent libjuice). Static, without
# media and WebSocket support; usrsctp and nlohmann JSON come from Debian, OpenSSL is its TLS.
# Gives the target LibDataChannel::LibDataChannel. Included before our warning flags are set:
# those are for our own code, the library sets its own.
include(FetchContent)

# LK_LIBDATACHANNEL_PREBUILT=DIR: link the static libraries that the build tree DIR made from
# the same archive instead of compiling them again. The sanitizer trees use it: their suites
# link the library but never start a peer connection, so its code need not be instrumented,
# and compiling it once more per tree is several minutes of a small machine's time.
set(LK_LIBDATACHANNEL_PREBUILT "" CACHE PATH
  "A build tree of this project whose libdatachannel and libjuice to link (empty: build them here)")
if(LK_LIBDATACHANNEL_PREBUILT)
  set(lk_ldc "${LK_LIBDATACHANNEL_PREBUILT}/_deps")
  foreach(f libdatachannel-build/libdatachannel.a libdatachannel-build/deps/libjuice/libjuice.a
            libdatachannel-src/include/rtc/rtc.h)
    if(NOT EXISTS "${lk_ldc}/${f}")
      message(FATAL_ERROR "LK_LIBDATACHANNEL_PREBUILT: ${lk_ldc}/${f} is missing (build the tree first)")
    endif()
  endforeach()
  find_package(Threads REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_library(lk_usrsctp usrsctp REQUIRED)
  add_library(lk_prebuilt_juice STATIC IMPORTED)
  set_target_properties(lk_prebuilt_juice PROPERTIES
    IMPORTED_LOCATION "${lk_ldc}/libdatachannel-build/deps/libjuice/libjuice.a"
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
  add_library(LibDataChannel::LibDataChannel STATIC IMPORTED)
  set_target_properties(LibDataChannel::LibDataChannel PROPERTIES
    IMPORTED_LOCATION "${lk_ldc}/libdatachannel-build/libdatachannel.a"
    INTERFACE_INCLUDE_DIRECTORIES "${lk_ldc}/libdatachannel-src/include"
    INTERFACE_COMPILE_DEFINITIONS "RTC_STATIC;RTC_ENABLE_WEBSOCKET=0;RTC_ENABLE_MEDIA=0"
    INTERFACE_LINK_LIBRARIES "${lk_usrsctp};OpenSSL::SSL;OpenSSL::Crypto;lk_prebuilt_juice;Threads::Threads")
  unset(lk_ldc)
  return()
endif()

# The archive is part of the repository (third_party/README.md says what it holds), so a
# clone builds with nothing beside it.
set(LK_LIBDATACHANNEL_ARCHIVE "${PROJECT_SOURCE_DIR}/third_party/libdatachannel-0.24.5.tar.gz"
  CACHE STRING "libdatachannel 0.24.5 release archive (a path or a URL of the same archive)")
set(LK_LIBDATACHANNEL_SHA256
  "18ee3a90235f2100f2526544d2149d70e7713744c38bc73ed208afbcd781e976"
  CACHE STRING "SHA-256 of the libdatachannel release archive")

FetchContent_Declare(libdatachannel
  URL "${LK_LIBDATACHANNEL_ARCHIVE}"
  URL_HASH SHA256=${LK_LIBDATACHANNEL_SHA256}
  DOWNLOAD_EXTRACT_TIMESTAMP ON)

# A function, so that BUILD_SHARED_LIBS and the other settings stay in its scope.
function(lk_add_libdatachannel)
set(BUILD_SHARED_LIBS OFF)
# libjuice's own option(BUILD_SHARED_LIBS ON) would otherwise override ours and make it shared.
set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
set(NO_MEDIA ON CACHE BOOL "" FORCE)
set(NO_WEBSOCKET ON CACHE BOOL "" FORCE)
set(NO_EXAMPLES ON CACHE BOOL "" FORCE)
set(NO_TESTS ON CACHE BOOL "" FORCE)
set(USE_SYSTEM_USRSCTP ON CACHE BOOL "" FORCE)
set(USE_SYSTEM_JSON ON CACHE BOOL "" FORCE)
set(USE_GNUTLS OFF CACHE BOOL "" FORCE)
set(USE_MBEDTLS OFF CACHE BOOL "" FORCE)
set(USE_NICE OFF CACHE BOOL "" FORCE)
# libjuice's TURN/STUN server: the tunnel only ever is an ICE agent.
set(NO_SERVER ON CACHE BOOL "" FORCE)
FetchContent_MakeAvailable(libdatachannel)
endfunction()
lk_add_libdatachannel()
