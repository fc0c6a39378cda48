# Post-processes one schema file's generated code.
#
# The header: renames the C++ getter of a message field named `descriptor`,
# which the generator emits as `descriptor() const` beside the static
# `descriptor()` of every message class. The getter becomes `descriptor_()`;
# the schema, the wire form and the JSON name are unchanged.
#
# The source: drops the static object that adds the file's descriptor to the
# generated pool at start-up, which parses the file's descriptor in every run.
# The generated accessors (descriptor(), GetMetadata(), the *_descriptor() of
# enums) add the file and its imports on first use through AssignDescriptors;
# a lookup by name goes through tavrik::proto::generatedPool()
# (generated_pool.h). The build fails if the object is not found as expected.
#
# Usage: cmake -DHEADER=<file.pb.h> -DSOURCE=<file.pb.cc> -P fix_generated.cmake
file(READ ${HEADER} _text)
set(_fixed "${_text}")
string(REGEX REPLACE "& descriptor\\(\\) const" "& descriptor_() const" _fixed "${_fixed}")
string(REGEX REPLACE "::descriptor\\(\\) const {" "::descriptor_() const {" _fixed "${_fixed}")
if(NOT _fixed STREQUAL _text)
  file(WRITE ${HEADER} "${_fixed}")
endif()

# Stops the build and removes the generated pair, so the next build runs the
# generator again instead of compiling the unfixed source.
function(_fail)
  string(CONCAT _why ${ARGV})
  file(REMOVE ${SOURCE} ${HEADER})
  message(FATAL_ERROR "fix_generated.cmake: ${SOURCE}: ${_why}")
endfunction()

file(READ ${SOURCE} _src)
string(REGEX MATCHALL "AddDescriptorsRunner" _runners "${_src}")
list(LENGTH _runners _count)
if(NOT _count EQUAL 1)
  _fail("expected one AddDescriptorsRunner, found ${_count}: protoc's output has changed, check "
        "that the file is still added to the pool on first use and update this script")
endif()
string(CONCAT _runner_re
    "(// Force running AddDescriptors\\(\\) at dynamic initialization time\\.\n)?"
    "PROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner "
    "dynamic_init_dummy_[A-Za-z0-9_]+\\(&descriptor_table_[A-Za-z0-9_]+\\);\n")
string(REGEX REPLACE "${_runner_re}"
       "// Added to the generated pool on first use, not at start-up (fix_generated.cmake).\n"
       _lazy "${_src}")
if(_lazy MATCHES "AddDescriptorsRunner")
  _fail("the AddDescriptorsRunner object is not in the form this script removes: protoc's "
        "output has changed, update this script")
endif()

# The file's two tables with the same name in every generated source get the
# file's own name, so that sources compiled as one unit do not clash.
string(REGEX MATCH "descriptor_table_([A-Za-z0-9_]+) = {" _table "${_lazy}")
if(NOT CMAKE_MATCH_1)
  _fail("no descriptor table found: protoc's output has changed, update this script")
endif()
set(_id ${CMAKE_MATCH_1})
foreach(_pair "MigrationSchema schemas\\[\\]|MigrationSchema schemas_${_id}[]"
              "Message\\* const file_default_instances\\[\\]|Message* const file_default_instances_${_id}[]"
              "\n    schemas, file_default_instances,|\n    schemas_${_id}, file_default_instances_${_id},")
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _from)
  list(GET _pair 1 _to)
  string(REGEX REPLACE "${_from}" "${_to}" _renamed "${_lazy}")
  if(_renamed STREQUAL _lazy)
    _fail("'${_from}' not found: protoc's output has changed, update this script")
  endif()
  set(_lazy "${_renamed}")
endforeach()
file(WRITE ${SOURCE} "${_lazy}")
