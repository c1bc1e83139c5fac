quastel_fuzzer(unzip SOURCES unzip_fuzz.cpp LIBS quastel_zip)
