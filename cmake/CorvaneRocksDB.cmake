# Finds the RocksDB that corvane links and sets CORVANE_ROCKSDB_TARGET to its
# imported target.
#
# CORVANE_ROCKSDB=bundled (the default) links a release build of RocksDB
# statically: scripts/rocksdb.sh builds it once per machine into a cache
# outside the source tree and prints where it is (ROCKSDB_PREFIX);
# CORVANE_ROCKSDB_PREFIX names such an installation to use instead. CORVANE_ROCKSDB=system uses a
# RocksDB that find_package finds (Debian's librocksdb-dev, or one under
# CMAKE_PREFIX_PATH), linked as the shared library when it provides one.

set(CORVANE_ROCKSDB "bundled" CACHE STRING
    "RocksDB to link: bundled (a static release build, made once per machine) or system (find_package)")
set_property(CACHE CORVANE_ROCKSDB PROPERTY STRINGS bundled system)

set(CORVANE_ROCKSDB_PREFIX "" CACHE PATH
    "An installed bundled RocksDB to use instead of the one scripts/rocksdb.sh makes")

if(CORVANE_ROCKSDB STREQUAL "bundled")
  if(CORVANE_ROCKSDB_PREFIX)
    set(ROCKSDB_PREFIX "${CORVANE_ROCKSDB_PREFIX}")
  else()
    # Run at every configure: it returns at once when the build is cached,
    # and names a new build when the version or the flags changed.
    message(STATUS "corvane: finding or building the bundled RocksDB (scripts/rocksdb.sh)")
    execute_process(
      COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/rocksdb.sh"
      OUTPUT_VARIABLE _corvane_rocksdb_out
      RESULT_VARIABLE _corvane_rocksdb_result)
    if(NOT _corvane_rocksdb_result EQUAL 0)
      message(FATAL_ERROR "corvane: scripts/rocksdb.sh failed (${_corvane_rocksdb_result}); "
                          "configure with -DCORVANE_ROCKSDB=system to use an installed RocksDB")
    endif()
    string(STRIP "${_corvane_rocksdb_out}" _corvane_rocksdb_out)
    string(REGEX REPLACE ".*\n" "" ROCKSDB_PREFIX "${_corvane_rocksdb_out}")
  endif()
  # Forced, so that a build directory first configured against another
  # RocksDB moves to this one.
  set(RocksDB_DIR "${ROCKSDB_PREFIX}/lib/cmake/rocksdb" CACHE PATH "" FORCE)
  find_package(RocksDB CONFIG REQUIRED PATHS "${RocksDB_DIR}" NO_DEFAULT_PATH)
  set(CORVANE_ROCKSDB_TARGET RocksDB::rocksdb)
elseif(CORVANE_ROCKSDB STREQUAL "system")
  if(RocksDB_DIR MATCHES "/rocksdb-[0-9.]+-[0-9a-f]+/lib/cmake/rocksdb$")
    unset(RocksDB_DIR CACHE)  # left by an earlier bundled configuration
  endif()
  find_package(RocksDB CONFIG REQUIRED)
  if(TARGET RocksDB::rocksdb-shared)
    set(CORVANE_ROCKSDB_TARGET RocksDB::rocksdb-shared)
  else()
    set(CORVANE_ROCKSDB_TARGET RocksDB::rocksdb)
  endif()
else()
  message(FATAL_ERROR "corvane: CORVANE_ROCKSDB is '${CORVANE_ROCKSDB}'; use bundled or system")
endif()
message(STATUS "corvane: RocksDB ${RocksDB_VERSION} (${CORVANE_ROCKSDB}, ${CORVANE_ROCKSDB_TARGET}) from ${RocksDB_DIR}")
