# Run by CPack once the files of a package are staged: gives every staged file and directory the
# time SOURCE_DATE_EPOCH names, so that the archive's member times do not depend on when it was
# built. Without SOURCE_DATE_EPOCH the times stay as they are.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
execute_process(
  COMMAND find ${CPACK_TEMPORARY_DIRECTORY} -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +
  COMMAND_ERROR_IS_FATAL ANY)
