# The PDF text worker: a short-lived process that runs the text extractor on
# one document, so a fault inside the extractor cannot end the program.
set(KELO_PDF_WORKER_MAIN ${CMAKE_BINARY_DIR}/generated/kelo_pdf_worker_main.cpp)
file(WRITE ${KELO_PDF_WORKER_MAIN}.in
  "#include \"pdf_ops/pdf_text.h\"\nint main(int argc, char** argv) { return kelo::pdf::pdf_worker_main(argc, argv); }\n")
configure_file(${KELO_PDF_WORKER_MAIN}.in ${KELO_PDF_WORKER_MAIN} COPYONLY)
add_executable(kelo-pdf-worker ${KELO_PDF_WORKER_MAIN})
target_link_libraries(kelo-pdf-worker PRIVATE kelo_core)

# Whatever runs PDF text extraction finds the worker next to itself.
function(kelo_pdf_worker_dependencies)
  foreach(t kelo-invoke kelo_agent_desktop test_pdf)
    if(TARGET ${t})
      add_dependencies(${t} kelo-pdf-worker)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL kelo_pdf_worker_dependencies)

# The PDF object library's headers do not compile as C++20 with clang 14
# (a vector of an incomplete type in its JSON class); the files that include
# them are built as C++17 there. None of them needs C++20.
set(KELO_QPDF_SOURCES
  ${CMAKE_SOURCE_DIR}/src/pdf_ops/pdf_document.cpp
  ${CMAKE_SOURCE_DIR}/src/pdf_ops/pdf_pages.cpp
  ${CMAKE_SOURCE_DIR}/src/pdf_ops/pdf_worker.cpp
  ${CMAKE_SOURCE_DIR}/tests/pdf/load_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/pdf/extract_pages_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/pdf/extract_values_test.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/pdf/fuzz_pdf_extract_pages.cpp)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set_source_files_properties(${KELO_QPDF_SOURCES} PROPERTIES COMPILE_OPTIONS "-std=c++17")
endif()

# The benchmark against pdftotext and qpdf (run by hand, see bench/pdf).
add_executable(kelo-pdf-bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/pdf/pdf_bench.cpp)
target_link_libraries(kelo-pdf-bench PRIVATE kelo_core)
add_dependencies(kelo-pdf-bench kelo-pdf-worker)

# libFuzzer target (clang): load, extract pages 1-20, reload.
if(KELO_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(fuzz_pdf_extract_pages ${CMAKE_SOURCE_DIR}/fuzz/pdf/fuzz_pdf_extract_pages.cpp)
  target_compile_options(fuzz_pdf_extract_pages PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_pdf_extract_pages PRIVATE kelo_core -fsanitize=fuzzer)
endif()
