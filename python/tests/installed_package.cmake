# SPDX-License-Identifier: GPL-3.0-or-later
# The package as `cmake --install` lays it out under a prefix of its own, imported from
# there and not from the build tree: the extension, the Python sources and the stub.
# cmake -DBUILD=<build dir> -DPREFIX=<prefix> -DPYTHON=<interpreter>
#       -DPACKAGE_DIR=<site-packages relative to the prefix> -DEXAMPLE=<audio file>
#       -DINSTALL_PREFIX=<the configured prefix> -P ...
# With the usual prefixes, the package must land where the interpreter itself looks.
if(INSTALL_PREFIX STREQUAL "/usr/local" OR INSTALL_PREFIX STREQUAL "/usr")
  execute_process(
    COMMAND ${PYTHON} -c "import sys; sys.exit(sys.argv[1] not in sys.path)"
            ${INSTALL_PREFIX}/${PACKAGE_DIR}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${INSTALL_PREFIX}/${PACKAGE_DIR} is not searched by ${PYTHON}")
  endif()
endif()
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --component python --prefix ${PREFIX}
                RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "cmake --install --component python failed")
endif()
foreach(file __init__.py __init__.pyi py.typed _scan.py)
  if(NOT EXISTS ${PREFIX}/${PACKAGE_DIR}/kadro/${file})
    message(FATAL_ERROR "not installed: ${PACKAGE_DIR}/kadro/${file}")
  endif()
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PREFIX}/${PACKAGE_DIR} PYTHONDONTWRITEBYTECODE=1
          ${PYTHON} -c "import kadro, os, sys; r = kadro.tempo(sys.argv[1]); assert 120 < r.bpm < 128, r; print('installed kadro', kadro.__version__, 'from', os.path.dirname(os.path.dirname(kadro.__file__)))" ${EXAMPLE}
  WORKING_DIRECTORY ${PREFIX} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the installed package does not import and analyse")
endif()
