cmake_minimum_required(VERSION 3.25)
# Writes OUTPUT: the report template TEMPLATE with the Chart.js library CHART_JS put in place of
# its marker, so that the installed report needs no file and no network beside itself.
file(READ "${TEMPLATE}" page)
file(READ "${CHART_JS}" library)

set(marker "/*@CHART_JS@*/")
string(FIND "${page}" "${marker}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${TEMPLATE} holds no ${marker}")
endif()
# Inside a script element these would end the element or change how it is read.
foreach(forbidden "</script" "<!--" "<script" "%INTEGRATION_DATA%")
  string(FIND "${library}" "${forbidden}" found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "${CHART_JS} holds \"${forbidden}\" and cannot be put into a script element")
  endif()
endforeach()

string(REPLACE "${marker}" "${library}" page "${page}")
file(WRITE "${OUTPUT}" "${page}")
