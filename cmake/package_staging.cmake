# Run by CPack once the files of a package are staged, so that a package of one commit is the same
# bytes wherever it is built:
#  - every staged directory gets mode 0755 (CMake makes them with the builder's umask; files get
#    their modes from the install rules);
#  - every staged file and directory gets the time SOURCE_DATE_EPOCH names, where it is set.
execute_process(
  COMMAND find ${CPACK_TEMPORARY_DIRECTORY} -type d -exec chmod 0755 {} +
  COMMAND_ERROR_IS_FATAL ANY)
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
execute_process(
  COMMAND find ${CPACK_TEMPORARY_DIRECTORY} -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +
  COMMAND_ERROR_IS_FATAL ANY)
