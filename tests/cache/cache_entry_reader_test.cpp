#include "cache/cache_entry_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "cache/scramble.h"
#include "cannot_run.h"
#include "child_report.h"
#include "front/messages.h"
#include "front/result.h"
#include "le32.h"
#include "temp_dir.h"
#include "wire.h"

using vexlo_test::temp_dir;
using vexlo_test::write_file;

namespace {

const std::string key = "KeyOfTheRequest";
const std::string data = "request data";

std::string scrambled(std::string plain, const std::string& with = key) {
    vexlo::scramble(reinterpret_cast<unsigned char*>(plain.data()), plain.size(), with.c_str());
    return plain;
}

// Bodies of entries read whole at once, and of entries read header first.
const std::string small_body = "granted";
const std::string large_body(40000, 'g');

std::string plain_entry(const std::string& entry_data = data,
                        const std::string& body = small_body) {
    vexlo_tools::response answer;
    answer.body = body;
    return vexlo_tools::cache_entry_plain(entry_data, vexlo_tools::response_frame(answer));
}

void put_le32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    vexlo::write_le32(reinterpret_cast<unsigned char*>(bytes.data() + offset), value);
}

struct read_outcome {
    vexlo::entry_read read = vexlo::entry_read::unreadable;
    bool hit = false;
    long long age = -1;
    vexlo_result answer{};
    ~read_outcome() {
        if (hit) vexlo::release_result(answer);
    }
};

void read_entry(const std::string& path, const void* request_data, std::uint64_t size,
                read_outcome& out) {
    out.read = vexlo::read_cache_entry(
        AT_FDCWD, path.c_str(), vexlo::regular_open_mode::non_blocking, key.c_str(), request_data,
        size, std::time(nullptr), &out.answer, &out.age);
    out.hit = out.read == vexlo::entry_read::answered;
}

TEST(CacheEntryReader, AnswersWithTheStoredFrame) {
    for (const std::string& body : {std::string("b\0dy", 4), large_body}) {
        SCOPED_TRACE(body.size());
        temp_dir dir;
        vexlo_tools::response stored;
        stored.status = 100;  // any status is handed on as it is
        stored.value1 = 4000000000u;
        stored.value2 = 2;
        stored.value3 = 3;
        stored.text1 = "one";
        stored.text2 = "two";
        stored.help_url = "https://example.test/100";
        stored.body = body;
        stored.attachment = "attached";
        write_file(dir / "K-1",
                   vexlo_tools::cache_entry(key, data, vexlo_tools::response_frame(stored)));

        read_outcome out;
        read_entry(dir / "K-1", data.data(), data.size(), out);
        ASSERT_TRUE(out.hit);
        const vexlo_result& r = out.answer;
        EXPECT_EQ(r.status, 100);
        EXPECT_EQ(r.value1, 4000000000u);
        EXPECT_EQ(r.value2, 2u);
        EXPECT_EQ(r.value3, 3u);
        EXPECT_STREQ(r.text1, "one");
        EXPECT_STREQ(r.text2, "two");
        EXPECT_STREQ(r.help_url, "https://example.test/100");
        ASSERT_EQ(r.body_size, body.size());
        EXPECT_EQ(std::memcmp(r.body, body.data(), body.size()), 0);
        ASSERT_EQ(r.attachment_size, 8u);
        EXPECT_EQ(std::memcmp(r.attachment, "attached", 8), 0);
    }
}

// The age is the descriptor's: 900 s still answers, 901 s is stale, and a
// date in the future answers too.
TEST(CacheEntryReader, AnEntryAnswersForNineHundredSeconds) {
    temp_dir dir;
    write_file(dir / "K-1", scrambled(plain_entry()));
    const struct {
        long seconds_ago;
        vexlo::entry_read read;
    } cases[] = {{900, vexlo::entry_read::answered},
                 {901, vexlo::entry_read::stale},
                 {-86400, vexlo::entry_read::answered}};
    for (const auto& c : cases) {
        vexlo_test::set_mtime(dir / "K-1", c.seconds_ago);
        read_outcome out;
        read_entry(dir / "K-1", data.data(), data.size(), out);
        EXPECT_EQ(out.read, c.read) << c.seconds_ago;
        // A second boundary may pass between setting the time and reading it.
        EXPECT_GE(out.age, c.seconds_ago) << c.seconds_ago;
        EXPECT_LE(out.age, c.seconds_ago + 1) << c.seconds_ago;
    }
}

TEST(CacheEntryReader, RequestWithoutDataMatchesAnEntryWithoutData) {
    temp_dir dir;
    write_file(dir / "K-1", scrambled(plain_entry("")));
    read_outcome out;
    read_entry(dir / "K-1", nullptr, 0, out);
    ASSERT_TRUE(out.hit);
    EXPECT_EQ(out.answer.status, 0);
}

// A frame that does not parse is a miss, so that the internal executable is
// asked and its new entry replaces this one.
TEST(CacheEntryReader, AFrameThatDoesNotParseIsAMiss) {
    const std::string frame = vexlo_tools::response_frame(vexlo_tools::response{});
    const struct {
        const char* what;
        std::string frame;
    } cases[] = {
        {"empty frame part", ""},
        {"truncated frame", frame.substr(0, frame.size() - 1)},
        {"one byte too many", frame + "x"},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        write_file(dir / "K-1", vexlo_tools::cache_entry(key, data, c.frame));
        read_outcome out;
        out.answer.status = 12345;
        read_entry(dir / "K-1", data.data(), data.size(), out);
        EXPECT_EQ(out.read, vexlo::entry_read::corrupt_frame) << c.what;
        EXPECT_EQ(out.answer.status, 12345) << c.what;
    }
}

void expect_misses(const std::string& body) {
    const std::string good = plain_entry(data, body);
    struct Case {
        const char* what;
        std::string on_disk;
        std::uint64_t data_size;
    };
    std::string size_field = good;
    put_le32(size_field, 0, static_cast<std::uint32_t>(good.size() + 1));
    std::string longer_file = good + "x";  // size field no longer equals the file's size
    std::string other_length = good;
    put_le32(other_length, 4, static_cast<std::uint32_t>(data.size() + 1));
    std::string data_byte = good;
    data_byte[8 + 3] ^= 1;
    // L equal to the caller's size but far past the end: 12 + L wraps in 32 bits.
    std::string past_end = good;
    put_le32(past_end, 4, 0xFFFFFFF8u);
    const Case cases[] = {
        {"empty file", "", data.size()},
        {"11 bytes", scrambled(good.substr(0, 11)), data.size()},
        {"size field", scrambled(size_field), data.size()},
        {"file longer than its size field", scrambled(longer_file), data.size()},
        {"L differs from data_size", scrambled(other_length), data.size()},
        {"L past the end", scrambled(past_end), 0xFFFFFFF8u},
        {"one data byte", scrambled(data_byte), data.size()},
        {"scrambled with another key", scrambled(good, "AnotherKey"), data.size()},
    };
    temp_dir dir;
    for (const Case& c : cases) {
        write_file(dir / "K-1", c.on_disk);
        read_outcome out;
        read_entry(dir / "K-1", data.data(), c.data_size, out);
        EXPECT_FALSE(out.hit) << c.what;
    }
}

// Whether the entry is read whole or header first.
TEST(CacheEntryReader, ContentThatDoesNotMatchIsAMiss) {
    for (const std::string& body : {small_body, large_body}) {
        SCOPED_TRACE(body.size());
        expect_misses(body);
    }
    temp_dir dir;
    read_outcome out;
    read_entry(dir / "K-2", data.data(), data.size(), out);
    EXPECT_EQ(out.read, vexlo::entry_read::unreadable) << "missing file";
    vexlo_test::make_dir(dir / "K-3");
    read_entry(dir / "K-3", data.data(), data.size(), out);
    EXPECT_EQ(out.read, vexlo::entry_read::not_regular) << "directory";
}

// A file of 4 GiB and more can never carry its own size in the 32-bit size
// field, even when its size modulo 2^32 is what the field says; one just
// below is turned down by its header, before anything else of it is read.
TEST(CacheEntryReader, HugeFilesAreMissesReadNoFurtherThanTheirHeader) {
    temp_dir dir;
    const std::string path = dir / "K-1";
    const std::string good = scrambled(plain_entry());
    const off_t sizes[] = {(off_t{1} << 32) + static_cast<off_t>(good.size()),
                           (off_t{1} << 32) - 1};
    for (off_t size : sizes) {
        write_file(path, good);
        if (::truncate(path.c_str(), size) != 0)
            VEXLO_CANNOT_RUN_HERE("no sparse file of 4 GiB here");
        // Far less memory than the file: reading it whole would fail.
        const std::string report = vexlo_test::in_child([&] {
            rlimit limit{256u << 20, 256u << 20};
            ::setrlimit(RLIMIT_AS, &limit);
            read_outcome out;
            read_entry(path, data.data(), data.size(), out);
            return std::to_string(static_cast<int>(out.read));
        });
        EXPECT_EQ(report, std::to_string(static_cast<int>(vexlo::entry_read::bad_header))) << size;
    }
}

// A FIFO put in an entry's place, however often, never holds the reader.
TEST(CacheEntryReader, AFifoInTheEntrysPlaceNeverBlocks) {
    temp_dir dir;
    const std::string path = dir / "K-1";
    for (int attempt = 0; attempt < 20; ++attempt) {
        ::remove(path.c_str());
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        read_outcome out;
        read_entry(path, data.data(), data.size(), out);
        EXPECT_EQ(out.read, vexlo::entry_read::not_regular);
    }
}

}  // namespace
