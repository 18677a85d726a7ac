# Fails when the module's library needs anything besides the C++ standard
# library, the C runtime and the platform libraries, exports a name that the
# public headers do not mark NIMBO_MEDIA_API (internals such as
# ReadQueryHelper included), or misses a member that hosts link against.
#
# cmake -DMODULE=<library> -DFORMAT=ELF|PE -DPLATFORM_LIBRARIES=<a,b>
#       -DPUBLIC_HEADERS=<dir> -DREADELF= -DNM= -DOBJDUMP= -DCXXFILT=
#       -P check_module_binary.cmake

cmake_minimum_required(VERSION 3.25)

function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE output ERROR_VARIABLE error
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "`${ARGN}` failed (${result}): ${error}")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" platform_libraries "${PLATFORM_LIBRARIES}")

# What the library needs.
if(FORMAT STREQUAL "ELF")
  run(dynamic ${READELF} -d --wide ${MODULE})
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" lines "${dynamic}")
  set(system_libraries libstdc++.so.6 libm.so.6 libc.so.6 libgcc_s.so.1)
else()
  run(headers ${OBJDUMP} -p ${MODULE})
  string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${headers}")
  # The MinGW runtime is linked statically: only the system's C runtime.
  set(system_libraries kernel32.dll msvcrt.dll)
endif()
set(needed "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.*(\\[|DLL Name: )([^]]+)\\]?$" "\\2" name "${line}")
  string(STRIP "${name}" name)
  list(APPEND needed "${name}")
endforeach()
if(NOT needed)
  message(FATAL_ERROR "found no needed libraries in ${MODULE}:\n${lines}")
endif()
set(allowed ${system_libraries} ${platform_libraries})
list(TRANSFORM allowed TOLOWER)
set(unexpected "")
foreach(name IN LISTS needed)
  string(TOLOWER "${name}" lower)
  if(NOT lower IN_LIST allowed)
    list(APPEND unexpected "${name}")
  endif()
endforeach()
if(unexpected)
  message(FATAL_ERROR "${MODULE} needs ${unexpected}; allowed: ${allowed}")
endif()

# What the public headers mark for export: classes and structs, and free
# functions.
file(GLOB headers ${PUBLIC_HEADERS}/*.h)
list(FILTER headers EXCLUDE REGEX "/Export\\.h$")
set(marked "")
foreach(header IN LISTS headers)
  file(READ ${header} text)
  string(REGEX MATCHALL "(class|struct)[ \t\r\n]+NIMBO_MEDIA_API[ \t\r\n]+[A-Za-z_][A-Za-z0-9_]*"
         types "${text}")
  string(REGEX MATCHALL "NIMBO_MEDIA_API[^;{}()]*[ \t*&][A-Za-z_][A-Za-z0-9_]*[ \t]*\\("
         functions "${text}")
  foreach(declaration IN LISTS types functions)
    string(REGEX REPLACE "^.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\(?$" "\\1" name
           "${declaration}")
    list(APPEND marked ${name})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES marked)
if(NOT "MediaService" IN_LIST marked OR NOT "SearchMediaService" IN_LIST marked)
  message(FATAL_ERROR "the public headers mark no MediaService and SearchMediaService; "
                      "found: ${marked}")
endif()

# What the library exports, demangled.
if(FORMAT STREQUAL "ELF")
  run(table ${NM} -D --defined-only ${MODULE})
  string(REGEX MATCHALL "[^\n]+" lines "${table}")
  list(TRANSFORM lines REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "")
else()
  run(headers ${OBJDUMP} -p ${MODULE})
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n([^\n]+\n)*" table "${headers}")
  # Each match holds both brackets: an unbalanced one would join list items.
  string(REGEX MATCHALL "\\[ *[0-9]+\\][ \t]+[^ \t\n]+" lines "${table}")
  list(TRANSFORM lines REPLACE "^\\[ *[0-9]+\\][ \t]+" "")
endif()
if(NOT lines)
  message(FATAL_ERROR "${MODULE} exports nothing")
endif()
string(REPLACE ";" "\n" mangled "${lines}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/module-exports.txt "${mangled}\n")
execute_process(COMMAND ${CXXFILT} INPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/module-exports.txt
                OUTPUT_VARIABLE demangled RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${CXXFILT} failed")
endif()
string(REGEX MATCHALL "[^\n]+" exported "${demangled}")

# A name belongs to a marked one: its members, its type information and
# virtual tables, its thunks.
string(REPLACE ";" "|" alternatives "${marked}")
set(owner "^((typeinfo|typeinfo name|vtable|VTT|guard variable) for |(non-virtual |virtual )?thunk to )?")
set(owner "${owner}Nimbo::([A-Za-z0-9_]+::)*(${alternatives})(::|\\(|$)")
set(foreign "")
foreach(name IN LISTS exported)
  if(NOT name MATCHES "${owner}")
    list(APPEND foreign "${name}")
  endif()
endforeach()
if(foreign)
  list(JOIN foreign "\n  " foreign)
  message(FATAL_ERROR "${MODULE} exports names that the public headers do not mark "
                      "NIMBO_MEDIA_API:\n  ${foreign}")
endif()
if(NOT "vtable for Nimbo::MediaService" IN_LIST exported)
  list(JOIN exported "\n  " exported)
  message(FATAL_ERROR "${MODULE} does not export MediaService; it exports:\n  ${exported}")
endif()

# The members that a host or a derived service links against, whatever their
# access: each must be in the table (parameter spellings differ by target,
# such as the 64-bit integer's, so the name up to its parameters is checked).
set(required
    "MediaService::MediaService()" "MediaService::~MediaService()"
    "MediaService::GetMediaId() const" "MediaService::StartStream(" "MediaService::StopStream("
    "SearchMediaService::SearchMediaService(Nimbo::Ferrow::Database&)"
    "SearchMediaService::~SearchMediaService()"
    "SearchMediaService::Create()" "SearchMediaService::Destroy()"
    "SearchMediaService::Start()" "SearchMediaService::Stop()"
    "SearchMediaService::StartStream(" "SearchMediaService::StopStream("
    "SearchMediaService::SetObserver("
    "SearchMediaService::SetSessionId(" "SearchMediaService::GetSessionId() const"
    "SearchMediaService::SetClientSessionId(" "SearchMediaService::GetClientSessionId() const"
    "SearchMediaService::SetStreamFlowId(" "SearchMediaService::GetStreamFlowId() const"
    "SearchMediaService::PauseStream(int)" "SearchMediaService::ResumeStream(int)"
    "SearchMediaService::IsManualPauseStream()"
    "SearchMediaService::QueryStreams(" "SearchMediaService::MergeStreams("
    "SearchMediaService::EraseStreams(" "SearchMediaService::IsStopStreaming() const"
    "SearchMediaService::GetPauseState() const"
    "SearchMediaService::OnDatabaseQueryResultStream(")
set(missing "")
foreach(member IN LISTS required)
  set(found FALSE)
  foreach(name IN LISTS exported)
    string(FIND "${name}" "Nimbo::${member}" at)
    if(at EQUAL 0)
      set(found TRUE)
      break()
    endif()
  endforeach()
  if(NOT found)
    list(APPEND missing "Nimbo::${member}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "${MODULE} does not export:\n  ${missing}")
endif()

list(LENGTH exported count)
message(STATUS "${MODULE} needs ${needed}; exports ${count} names of ${marked}")
