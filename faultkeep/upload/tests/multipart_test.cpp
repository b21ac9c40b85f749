#include "faultkeep/upload/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace faultkeep::upload {
namespace {

std::string Text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(BuildMultipart, TheStandardUploadByteForByte) {
    const std::vector<std::uint8_t> dump = {'M', 'D', 'M', 'P', 0, '\r', '\n', 0xFF};
    const auto multipart =
        BuildMultipart({{"prod", "Tiv"}, {"ver", "1.0.0"}}, "brivok-1.dmp", dump, "b0undary");
    ASSERT_TRUE(multipart);
    EXPECT_EQ(multipart->contentType, "multipart/form-data; boundary=b0undary");
    EXPECT_EQ(Text(multipart->body),
              "--b0undary\r\nContent-Disposition: form-data; name=\"prod\"\r\n\r\nTiv\r\n"
              "--b0undary\r\nContent-Disposition: form-data; name=\"ver\"\r\n\r\n1.0.0\r\n"
              "--b0undary\r\nContent-Disposition: form-data; name=\"upload_file_minidump\"; "
              "filename=\"brivok-1.dmp\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                  std::string("MDMP\0\r\n\xFF", 8) + "\r\n--b0undary--\r\n");
}

TEST(BuildMultipart, NoNameEndsItsHeaderAndNoContentHoldsTheBoundary) {
    const auto named = BuildMultipart({{"a\"b\r\nc", "v"}}, "x\".dmp", {}, "B");
    ASSERT_TRUE(named);
    EXPECT_NE(Text(named->body).find("name=\"a_b__c\""), std::string::npos);
    EXPECT_NE(Text(named->body).find("filename=\"x_.dmp\""), std::string::npos);

    EXPECT_FALSE(BuildMultipart({{"f", "x\r\n--B"}}, "d.dmp", {}, "B"));
    const std::vector<std::uint8_t> dump = {'-', '-', 'B'};
    EXPECT_FALSE(BuildMultipart({}, "d.dmp", dump, "B"));
}

}  // namespace
}  // namespace faultkeep::upload
