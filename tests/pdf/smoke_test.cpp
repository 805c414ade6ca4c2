/*
 * Checks what base64_encode returns for empty input, nothing more.
 */
#include <gtest/gtest.h>
#include "pdf_ops/pdf_pages.h"
TEST(Base64, Empty) { EXPECT_EQ(kelo::pdf::base64_encode(""), ""); }
