# Writes the C source of the import test's library from the list of
# exported names: one import of every name (a function or data, taken by
# its address, so that the dynamic loader must bind each when the library
# opens), and a table of the names and addresses for the test to compare.
#   cmake -DLIST=<exported_names.txt> -DOUT=<file.c> -P exported_imports.cmake
file(STRINGS ${LIST} lines)
set(decls "")
set(names "")
set(addresses "")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  string(REPLACE "\t" ";" fields "${line}")
  list(GET fields 0 name)
  list(GET fields 1 kind)
  if(kind STREQUAL "data")
    string(APPEND decls "extern const char ${name}[];\n")
  elseif(kind STREQUAL "func")
    string(APPEND decls "void ${name}(void);\n")
  else()
    message(FATAL_ERROR "${LIST}: kind of ${name} is neither func nor data")
  endif()
  string(APPEND names "    \"${name}\",\n")
  string(APPEND addresses "    (const void*)&${name},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE ${OUT} "/* Made from ${LIST}; do not edit. */\n${decls}
const int exported_count = ${count};
const char* const exported_names[] = {\n${names}};
const void* const exported_addresses[] = {\n${addresses}};
")
