find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(GTest REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSC REQUIRED IMPORTED_TARGET javascriptcoregtk-4.1)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)

# The script limits use JavaScriptCore's watchdog, its synchronous collection and heap figures, its lock, its promise
# job queue and its allocator's release, which the library exports without a header: our
# declarations must link.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_INCLUDES ${PROJECT_SOURCE_DIR})
set(CMAKE_REQUIRED_LIBRARIES PkgConfig::JSC)
check_cxx_source_compiles([=[
#include "CoreTolvan/Util/JavaScriptCorePrivate.h"
int main() {
  JSContextGroupRef group = JSContextGroupCreate();
  JSContextGroupSetExecutionTimeLimit(group, 1.0, nullptr, nullptr);
  JSContextGroupClearExecutionTimeLimit(group);
  JSGlobalContextRef context = JSGlobalContextCreateInGroup(group, nullptr);
  JSSynchronousGarbageCollectForDebugging(context);
  JSGetMemoryUsageStatistics(context);
  {
    JSC::JSLockHolder lock(JSC::virtualMachine(group));
    JSC::virtualMachine(group)->drainMicrotasks();
  }
  WTF::releaseFastMallocFreeMemory();
  JSGlobalContextRelease(context);
  JSContextGroupRelease(group);
  return 0;
}
]=] TOLVAN_JSC_ENGINE_API_LINKS)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NOT TOLVAN_JSC_ENGINE_API_LINKS)
  message(FATAL_ERROR "javascriptcoregtk-4.1 does not export what CoreTolvan/Util/JavaScriptCorePrivate.h "
    "declares: the script limits cannot be built.")
endif()

find_path(HTTP_PARSER_INCLUDE_DIR http_parser.h REQUIRED)
find_library(HTTP_PARSER_LIBRARY http_parser REQUIRED)
add_library(http_parser::http_parser UNKNOWN IMPORTED)
set_target_properties(http_parser::http_parser PROPERTIES
  IMPORTED_LOCATION ${HTTP_PARSER_LIBRARY}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${HTTP_PARSER_INCLUDE_DIR})

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio::asio INTERFACE IMPORTED)
set_target_properties(asio::asio PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${ASIO_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS "ASIO_STANDALONE;ASIO_NO_DEPRECATED")
target_link_libraries(asio::asio INTERFACE Threads::Threads)

if(TOLVAN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

if(TOLVAN_BUILD_UI)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets PrintSupport Network Test)
  find_path(QSCINTILLA_INCLUDE_DIR Qsci/qsciscintilla.h PATH_SUFFIXES qt6 x86_64-linux-gnu/qt6 REQUIRED)
  find_library(QSCINTILLA_LIBRARY qscintilla2_qt6 REQUIRED)
  add_library(QScintilla::QScintilla UNKNOWN IMPORTED)
  set_target_properties(QScintilla::QScintilla PROPERTIES
    IMPORTED_LOCATION ${QSCINTILLA_LIBRARY}
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${QSCINTILLA_INCLUDE_DIR}
    INTERFACE_COMPILE_DEFINITIONS QSCINTILLA_DLL)
  target_link_libraries(QScintilla::QScintilla INTERFACE Qt6::Widgets Qt6::PrintSupport)
else()
  find_package(Qt6 REQUIRED COMPONENTS Core Test)
endif()
