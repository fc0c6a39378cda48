# Renames the C++ getter of a message field named `descriptor`, which the
# generator emits as `descriptor() const` beside the static `descriptor()` of
# every message class. The getter becomes `descriptor_()`; the schema, the
# wire form and the JSON name are unchanged.
#
# Usage: cmake -DHEADER=<file.pb.h> -P fix_generated.cmake
file(READ ${HEADER} _text)
set(_fixed "${_text}")
string(REGEX REPLACE "& descriptor\\(\\) const" "& descriptor_() const" _fixed "${_fixed}")
string(REGEX REPLACE "::descriptor\\(\\) const {" "::descriptor_() const {" _fixed "${_fixed}")
if(NOT _fixed STREQUAL _text)
  file(WRITE ${HEADER} "${_fixed}")
endif()
