# SPDX-License-Identifier: GPL-3.0-or-later
# cmake -DINPUT=engine/x/y.h -DOUTPUT=.../kadro/x/y.h -DHEADER=x/y.h -DLIST=headers.txt -P:
# the header as installed, its includes of engine headers as <kadro/...>. Fails when it
# includes an engine header that is not public.
cmake_minimum_required(VERSION 3.25)
file(READ ${LIST} public)
file(READ ${INPUT} text)
string(REGEX MATCHALL "#include \"[a-z0-9_/]+\\.h\"" includes "${text}")
foreach(line ${includes})
  string(REGEX REPLACE "#include \"(.*)\"" "\\1" included "${line}")
  if(NOT included IN_LIST public)
    message(FATAL_ERROR "${HEADER} is public but includes ${included}, which is not "
                        "(cmake/public_headers.cmake)")
  endif()
endforeach()
string(REGEX REPLACE "#include \"([a-z0-9_/]+\\.h)\"" "#include <kadro/\\1>" text "${text}")
file(WRITE ${OUTPUT} "${text}")
