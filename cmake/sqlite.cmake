# SQLite is compiled into the program from the amalgamation that
# scripts/setup unpacks (Debian's library is too old for the schema).
set(VELMO_SQLITE_DIR "${VELMO_DEPS_DIR}/sqlite" CACHE PATH "Folder holding sqlite3.c and sqlite3.h")
if(NOT EXISTS "${VELMO_SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR "No SQLite amalgamation in ${VELMO_SQLITE_DIR}: run scripts/setup first")
endif()
add_library(velmo_sqlite3 STATIC "${VELMO_SQLITE_DIR}/sqlite3.c")
target_include_directories(velmo_sqlite3 SYSTEM PUBLIC "${VELMO_SQLITE_DIR}")
target_compile_definitions(velmo_sqlite3 PUBLIC
  SQLITE_THREADSAFE=2
  SQLITE_ENABLE_FTS5
  SQLITE_DEFAULT_WAL_SYNCHRONOUS=1
  SQLITE_DQS=0
  SQLITE_OMIT_DEPRECATED
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_USE_URI=1
  SQLITE_ENABLE_STAT4)
set_target_properties(velmo_sqlite3 PROPERTIES C_COMPILER_LAUNCHER "${CCACHE}" POSITION_INDEPENDENT_CODE ON)
target_compile_options(velmo_sqlite3 PRIVATE -O2 -w)
target_link_libraries(velmo_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
add_library(SQLite::sqlite3 ALIAS velmo_sqlite3)
