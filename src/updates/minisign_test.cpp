/*
 * Checks the parsers and both verify calls with signatures made on the spot by TestKey. The cases
 * in SignatureCases are well formed and must fail, if at all, in verify; those in
 * MalformedSignatureFiles must already fail in parse_signature. The last test takes the same road
 * through a file on disk.
 */
#include "updates/minisign.h"

#include "base/base64.h"
#include "updates/update_test_support.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sodium.h>

namespace vantorelle::updates {
namespace {

using test::TestKey;

const std::string kData = "the bytes of an update package\n";

TEST(Minisign, ReadsTheManifestFormOfAKey) {
    TestKey key;
    auto parsed = parse_public_key(base64_encode(key.public_key_file()));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->key_id, key.key_id());
    EXPECT_EQ(key_id_text(parsed->key_id), "3D8A51C7E2964B0F");
    EXPECT_FALSE(parse_public_key("not base64!"));
    // The outer base64 is fine here; the key line inside decodes to 2 bytes where 42 are needed.
    EXPECT_FALSE(parse_public_key(base64_encode("untrusted comment: x\nRWQ=\n")));
}

TEST(Minisign, SignatureCases) {
    TestKey key, other;
    const PublicKey pk = parse_public_key_file(key.public_key_file()).value();
    const std::string good = key.signature_file(kData, "timestamp:1700000000\tfile:package.tar.gz\thashed");

    // Swaps a timestamp for one of the same length. The file signature still matches, so only the
    // global signature can notice.
    auto tamper_trusted = [&] {
        std::string s = good;
        s.replace(s.find("timestamp:1700000000"), 20, "timestamp:1800000000");
        return s;
    };
    TestKey same_id_other_key;  // a different key that claims the same id
    // error is a fragment of the expected message. It shows which step refused: the key id, the
    // file signature or the global signature.
    struct Case {
        const char* name;
        std::string signature;
        std::string data;
        const char* error;  // null: verifies
    } cases[] = {
        {"good", good, kData, nullptr},
        {"legacy, not prehashed", key.signature_file(kData, "legacy", false), kData, nullptr},
        {"CRLF line ends", [&] {
             std::string s;
             for (char c : good) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return s;
         }(), kData, nullptr},
        {"wrong key id", [&] {
             // The id is changed before signing, so the signature carries it and is refused on the
             // id comparison.
             TestKey k;
             k.id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
             return k.signature_file(kData, "x");
         }(), kData, "not with the updater's key 3D8A51C7E2964B0F"},
        {"made with another key", same_id_other_key.signature_file(kData, "x"), kData, "does not match its signature"},
        {"tampered file", good, kData + "!", "does not match its signature"},
        {"tampered trusted comment", tamper_trusted(), kData, "trusted comment does not match"},
    };
    for (const auto& c : cases) {
        auto sig = parse_signature(c.signature);
        // Tampered cases must parse too; a parse failure would mean the case tests the wrong step.
        ASSERT_TRUE(sig) << c.name << ": " << sig.error();
        auto verified = verify(pk, *sig, c.data);
        if (!c.error) {
            EXPECT_TRUE(verified) << c.name << ": " << verified.error();
        } else {
            ASSERT_FALSE(verified) << c.name;
            EXPECT_NE(verified.error().find(c.error), std::string::npos) << c.name << ": " << verified.error();
        }
    }
    (void)other;
}

TEST(Minisign, MalformedSignatureFiles) {
    TestKey key;
    const std::string good = key.signature_file(kData, "t");
    // Splits the good file so that a case can replace one line and keep the others valid.
    auto lines = [&] {
        std::vector<std::string> out;
        std::size_t start = 0, end;
        while ((end = good.find('\n', start)) != std::string::npos) out.push_back(good.substr(start, end - start)), start = end + 1;
        return out;
    }();
    // The algorithm case is 2 + 72 = 74 bytes, the right length, so it gets past the size check
    // and fails on the mark.
    const std::string cases[] = {
        "",
        lines[0] + "\n" + lines[1] + "\n",                                            // two lines
        "comment\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n",           // no untrusted comment
        lines[0] + "\n" + "RUQ=\n" + lines[2] + "\n" + lines[3] + "\n",              // short signature line
        lines[0] + "\n" + lines[1] + "\ncomment: x\n" + lines[3] + "\n",             // no trusted comment
        lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\nAAAA\n",                   // short global signature
        lines[0] + "\n" + base64_encode("XX" + std::string(72, 'a')) + "\n" + lines[2] + "\n" + lines[3] + "\n",  // algorithm
        good + "more\n",                                                              // trailing text
    };
    for (const auto& text : cases) EXPECT_FALSE(parse_signature(text)) << text;
}

TEST(Minisign, VerifiesFilesPieceByPiece) {
    TestKey key;
    const PublicKey pk = parse_public_key_file(key.public_key_file()).value();
    // The process id keeps test runs at the same time apart.
    auto dir = std::filesystem::temp_directory_path() / ("minisign-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // 307200 bytes take at least five reads with the 65536-byte buffer of verify_file, so the hash
    // is built up over several updates.
    std::string big(300 * 1024, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    { std::ofstream(dir / "package", std::ios::binary) << big; }
    EXPECT_TRUE(verify_file(pk, parse_signature(key.signature_file(big, "t")).value(), dir / "package"));
    // The legacy form has the file gathered in memory and its bytes checked directly.
    EXPECT_TRUE(verify_file(pk, parse_signature(key.signature_file(big, "t", false)).value(), dir / "package"));
    // The signature covers one byte more than the file holds.
    EXPECT_FALSE(verify_file(pk, parse_signature(key.signature_file(big + "y", "t")).value(), dir / "package"));
    EXPECT_FALSE(verify_file(pk, parse_signature(key.signature_file(big, "t")).value(), dir / "missing"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantorelle::updates
