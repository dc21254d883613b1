# The console's count of the built-in guest's answers lives with the tool;
# its test compiles it in.
target_sources(builtin_answer_test_objects PRIVATE ${PROJECT_SOURCE_DIR}/tools/builtin_answer.c)
target_include_directories(builtin_answer_test_objects PRIVATE ${PROJECT_SOURCE_DIR}/tools)
