// Runs every saved fuzz input, the seeds and each finding kept since,
// through the same property checks as the fuzz target.
#include "bbox_fuzz.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>

TEST(FuzzCorpus, EverySavedInputKeepsTheFilterProperties)
{
    const std::string dir = BBOXPDF_FUZZ_CORPUS;
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    bool any = false;
    while (struct dirent *entry = readdir(d)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream file(dir + "/" + entry->d_name, std::ios::binary);
        ASSERT_TRUE(file) << entry->d_name;
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(check_filter(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), "")
            << entry->d_name;
        any = true;
    }
    closedir(d);
    EXPECT_TRUE(any) << "no saved inputs in " << dir;
}
