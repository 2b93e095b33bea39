# Copies one of Debian's static mbedTLS libraries with calloc and free
# renamed to the firmware heap's adapters (lib/mbedtls_heap).
#   -DINPUT=/usr/lib/<triplet>/libmbedcrypto.a -DOUTPUT=<build>/libmbedcrypto_fw.a -DOBJCOPY=objcopy
execute_process(
  COMMAND "${OBJCOPY}" --redefine-sym calloc=velkor_mbedtls_calloc --redefine-sym free=velkor_mbedtls_free
          "${INPUT}" "${OUTPUT}.tmp"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy failed on ${INPUT}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
