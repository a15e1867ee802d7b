#include "protocol/guest_video_packet.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace vexa::protocol;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes nal(std::initializer_list<std::uint8_t> body) {
    Bytes out;
    out.reserve(4 + body.size());
    for (int n = 0; n < 3; ++n) out.push_back(0);
    out.push_back(std::uint8_t(body.size()));
    for (auto b : body) out.push_back(b);
    return out;
}
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

GuestVideoPacket h264Key() {
    GuestVideoPacket p;
    p.codec = GuestVideoCodec::h264;
    p.streamID = 0x0102030405060708ULL;
    p.sequence = 1;
    p.width = 1920;
    p.height = 1080;
    p.sps = {0x67, 0x42, 0xC0, 0x28};
    p.pps = {0x68, 0xCE};
    p.accessUnit = join({nal({0x06, 0x05}), nal({0x65, 0x88, 0x84})});
    return p;
}
GuestVideoPacket h264Delta() {
    auto p = h264Key();
    p.sequence = 2;
    p.sps.clear();
    p.pps.clear();
    p.accessUnit = nal({0x41, 0x9A});
    return p;
}
GuestVideoPacket hevcKey() {
    GuestVideoPacket p;
    p.codec = GuestVideoCodec::hevc;
    p.streamID = 9;
    p.sequence = 7;
    p.width = 1280;
    p.height = 720;
    p.vps = {0x40, 0x01, 0x0C};
    p.sps = {0x42, 0x01, 0x01, 0x01};
    p.pps = {0x44, 0x01, 0xC1};
    p.accessUnit = nal({0x26, 0x01, 0xAF});  // IDR_W_RADL
    p.cursorMode = GuestCursorMode::local;
    return p;
}

// Writes without the writer's checks so that the reader meets every malformed field.
Bytes rawBytes(const GuestVideoPacket& p, int keyFlag = -1, int cursorByte = -1) {
    Bytes out;
    out.reserve(64 + p.accessUnit.size());
    for (char c : {'V', 'H', 'V', p.codec == GuestVideoCodec::h264 ? '1' : '2'}) out.push_back(std::uint8_t(c));
    out.push_back(std::uint8_t(keyFlag >= 0 ? keyFlag : (p.isKeyFrame() ? 1 : 0)));
    out.push_back(std::uint8_t(cursorByte >= 0 ? cursorByte : (p.cursorMode == GuestCursorMode::local)));
    auto p16 = [&](std::size_t v) {
        out.push_back(std::uint8_t(v >> 8));
        out.push_back(std::uint8_t(v));
    };
    auto p32 = [&](std::uint64_t v) {
        p16((v >> 16) & 0xFFFF);
        p16(v & 0xFFFF);
    };
    p16(std::size_t(p.width));
    p16(std::size_t(p.height));
    p16(p.sps.size());
    p16(p.pps.size());
    p16(p.vps.size());
    p32(p.streamID >> 32);
    p32(p.streamID & 0xFFFFFFFF);
    p32(p.sequence);
    p32(p.accessUnit.size());
    for (const auto* part : {&p.vps, &p.sps, &p.pps, &p.accessUnit}) out.insert(out.end(), part->begin(), part->end());
    return out;
}

}  // namespace

TEST(GuestVideoPacket, WrittenPacketsReadBackEqual) {
    for (const auto& p : {h264Key(), h264Delta(), hevcKey()}) {
        const auto bytes = p.encodedData();
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, rawBytes(p));
        const auto back = GuestVideoPacket::parse(*bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, p);
    }
}

TEST(GuestVideoPacket, HeaderOrderDiffersFromPayloadOrder) {
    const auto bytes = *hevcKey().encodedData();
    EXPECT_EQ(bytes[10] << 8 | bytes[11], 4);  // SPS length first in the header
    EXPECT_EQ(bytes[14] << 8 | bytes[15], 3);  // VPS length third
    EXPECT_EQ(bytes[32], 0x40);                // VPS first in the payload
    EXPECT_EQ(bytes[5], 1);                    // local cursor
}

TEST(GuestVideoPacket, SmallestPacketAndSizeBounds) {
    GuestVideoPacket p = h264Delta();
    p.accessUnit = nal({0x01});
    const auto bytes = p.encodedData();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 37u);
    EXPECT_TRUE(GuestVideoPacket::parse(*bytes));
    EXPECT_FALSE(GuestVideoPacket::parse(std::span(*bytes).first(36)));

    // Exactly 2 MiB parses; one byte more does not.
    GuestVideoPacket big = h264Delta();
    const std::size_t body = guestVideoMaximumPacket - guestVideoHeaderSize - 4;
    big.accessUnit.assign(4 + body, 0xAB);
    big.accessUnit[0] = std::uint8_t(body >> 24);
    big.accessUnit[1] = std::uint8_t(body >> 16);
    big.accessUnit[2] = std::uint8_t(body >> 8);
    big.accessUnit[3] = std::uint8_t(body);
    big.accessUnit[4] = 0x41;
    const auto full = big.encodedData();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), guestVideoMaximumPacket);
    EXPECT_TRUE(GuestVideoPacket::parse(*full));
    big.accessUnit.push_back(0);
    EXPECT_FALSE(big.encodedData());
    auto over = rawBytes(big);
    EXPECT_FALSE(GuestVideoPacket::parse(over));
}

TEST(GuestVideoPacket, ReaderRefusesBrokenPackets) {
    struct Case {
        std::string name;
        std::function<Bytes()> make;
    };
    auto with = [](GuestVideoPacket p, const std::function<void(GuestVideoPacket&)>& change) {
        change(p);
        return rawBytes(p);
    };
    const std::vector<Case> cases = {
        {"bad magic",
         [] {
             auto b = rawBytes(h264Key());
             b[3] = '3';
             return b;
         }},
        {"key byte 2", [] { return rawBytes(h264Key(), 2); }},
        {"cursor byte 2", [] { return rawBytes(h264Key(), -1, 2); }},
        {"stream 0", [&] { return with(h264Key(), [](auto& p) { p.streamID = 0; }); }},
        {"sequence 0", [&] { return with(h264Key(), [](auto& p) { p.sequence = 0; }); }},
        {"1602x2560",
         [&] {
             return with(h264Key(), [](auto& p) {
                 p.width = 1602;
                 p.height = 2560;
             });
         }},
        {"2562x1000",
         [&] {
             return with(h264Key(), [](auto& p) {
                 p.width = 2562;
                 p.height = 1000;
             });
         }},
        {"1279x720",
         [&] {
             return with(h264Key(), [](auto& p) {
                 p.width = 1279;
                 p.height = 720;
             });
         }},
        {"0x0",
         [&] {
             return with(h264Key(), [](auto& p) {
                 p.width = 0;
                 p.height = 0;
             });
         }},
        {"SPS over 1024", [&] { return with(h264Key(), [](auto& p) { p.sps.resize(1025, 1); }); }},
        {"H.264 key with VPS", [&] { return with(h264Key(), [](auto& p) {
                                         p.vps = {0x40, 1, 1};
                                     }); }},
        {"HEVC key with 2-byte VPS", [&] { return with(hevcKey(), [](auto& p) {
                                               p.vps = {0x40, 1};
                                           }); }},
        {"HEVC delta with VPS",
         [&] {
             return with(hevcKey(), [](auto& p) {
                 p.sps.clear();
                 p.pps.clear();
                 p.accessUnit = nal({0x02, 0x01, 0x00});
             });
         }},
        {"short SPS", [&] { return with(h264Key(), [](auto& p) {
                                p.sps = {0x67, 1, 2};
                            }); }},
        {"delta with PPS",
         [] {
             auto p = h264Delta();
             p.pps = {0x68, 0xCE};
             return rawBytes(p, 0);
         }},
        {"SPS header not 7", [&] { return with(h264Key(), [](auto& p) { p.sps[0] = 0xE7; }); }},
        {"PPS header not 8", [&] { return with(h264Key(), [](auto& p) { p.pps[0] = 0x67; }); }},
        {"HEVC SPS layer", [&] { return with(hevcKey(), [](auto& p) { p.sps[1] = 2; }); }},
        {"length sum short",
         [] {
             auto b = rawBytes(h264Key());
             b.pop_back();
             return b;
         }},
        {"length sum long",
         [] {
             auto b = rawBytes(h264Key());
             b.push_back(0);
             return b;
         }},
        {"SPS in access unit",
         [&] { return with(h264Key(), [](auto& p) {
                   p.accessUnit = join({nal({0x67, 1, 2, 3}), nal({0x65, 1})});
               }); }},
        {"IDR and non-IDR",
         [&] { return with(h264Key(), [](auto& p) {
                   p.accessUnit = join({nal({0x65, 1}), nal({0x41, 1})});
               }); }},
        {"IDR in delta", [&] { return with(h264Delta(), [](auto& p) {
                                   p.accessUnit = nal({0x65, 1});
                               }); }},
        {"SEI only", [&] { return with(h264Key(), [](auto& p) {
                               p.accessUnit = join({nal({6, 1}), nal({9, 1})});
                           }); }},
        {"forbidden bit", [&] { return with(h264Delta(), [](auto& p) {
                                    p.accessUnit = nal({0xC1, 1});
                                }); }},
        {"zero length", [&] { return with(h264Delta(), [](auto& p) {
                                  p.accessUnit = {0, 0, 0, 0, 0x41};
                              }); }},
        {"length past end", [&] { return with(h264Delta(), [](auto& p) { p.accessUnit = {0, 0, 0, 9, 0x41, 1}; }); }},
        {"4 bytes trailing",
         [&] { return with(h264Delta(), [](auto& p) {
                   p.accessUnit = join({nal({0x41, 1}), Bytes{0, 0, 0, 1}});
               }); }},
        {"1 byte trailing",
         [&] { return with(h264Delta(), [](auto& p) {
                   p.accessUnit = join({nal({0x41, 1}), Bytes{0}});
               }); }},
        {"257 units",
         [&] {
             return with(h264Delta(), [](auto& p) {
                 p.accessUnit.clear();
                 for (int n = 0; n < 257; ++n) {
                     auto u = nal({0x41, 1});
                     p.accessUnit.insert(p.accessUnit.end(), u.begin(), u.end());
                 }
             });
         }},
        {"HEVC odd first byte", [&] { return with(hevcKey(), [](auto& p) {
                                          p.accessUnit = nal({0x27, 0x01, 0});
                                      }); }},
        {"HEVC temporal id 0", [&] { return with(hevcKey(), [](auto& p) {
                                         p.accessUnit = nal({0x26, 0x00, 0});
                                     }); }},
        {"HEVC short unit", [&] { return with(hevcKey(), [](auto& p) {
                                      p.accessUnit = nal({0x26, 0x01});
                                  }); }},
        {"HEVC trailing picture in key",
         [&] { return with(hevcKey(), [](auto& p) {
                   p.accessUnit = nal({0x02, 0x01, 0});
               }); }},
        {"HEVC VPS in unit",
         [&] {
             return with(hevcKey(), [](auto& p) { p.accessUnit = join({nal({0x40, 0x01, 0}), nal({0x26, 0x01, 0})}); });
         }},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(GuestVideoPacket::parse(c.make())) << c.name;
    }
}

TEST(GuestVideoPacket, ReaderAcceptsEdgesOfTheRules) {
    struct Case {
        std::string name;
        std::function<void(GuestVideoPacket&)> change;
        GuestVideoPacket base;
    };
    const std::vector<Case> cases = {
        {"1600x2560",
         [](auto& p) {
             p.width = 1600;
             p.height = 2560;
         },
         h264Key()},
        {"2560x1600",
         [](auto& p) {
             p.width = 2560;
             p.height = 1600;
         },
         h264Key()},
        {"2x2",
         [](auto& p) {
             p.width = 2;
             p.height = 2;
         },
         h264Key()},
        {"SPS reference bits",
         [](auto& p) {
             p.sps[0] = 0x07;
             p.pps[0] = 0x68;
         },
         h264Key()},
        {"delimiter and filler",
         [](auto& p) {
             p.accessUnit = join({nal({0x09, 0xF0}), nal({0x41, 1}), nal({0x0C, 0xFF})});
         },
         h264Delta()},
        {"256 units",
         [](auto& p) {
             p.accessUnit.clear();
             for (int n = 0; n < 256; ++n) {
                 auto u = nal({0x41, 1});
                 p.accessUnit.insert(p.accessUnit.end(), u.begin(), u.end());
             }
         },
         h264Delta()},
        {"HEVC SEI and delimiter",
         [](auto& p) {
             p.accessUnit = join({nal({70, 1, 0}), nal({78, 1, 0}), nal({0x26, 1, 0}), nal({80, 1, 0})});
         },
         hevcKey()},
        {"HEVC trailing delta",
         [](auto& p) {
             p.sps.clear();
             p.pps.clear();
             p.vps.clear();
             p.accessUnit = nal({0x02, 0x01, 0});
         },
         hevcKey()},
    };
    for (const auto& c : cases) {
        auto p = c.base;
        c.change(p);
        const auto bytes = p.encodedData();
        EXPECT_TRUE(bytes) << c.name;
        if (bytes) {
            EXPECT_EQ(GuestVideoPacket::parse(*bytes), p) << c.name;
        }
    }
}

TEST(GuestVideoPacket, WriterRefusesWhatCannotBeRead) {
    auto p = h264Key();
    p.accessUnit = nal({0x41, 1});  // non-IDR slice in a key frame
    EXPECT_FALSE(p.encodedData());
    p = h264Key();
    p.width = 3;
    EXPECT_FALSE(p.encodedData());
    p = h264Key();
    p.pps.resize(1025, 0x68);
    EXPECT_FALSE(p.encodedData());
}

TEST(GuestVideoTexts, ExactCaseSensitiveWords) {
    EXPECT_EQ(codecFromText("h264"), GuestVideoCodec::h264);
    EXPECT_EQ(codecFromText("hevc"), GuestVideoCodec::hevc);
    for (const char* bad : {"H264", "HEVC", "h265", "", "h264 "}) EXPECT_FALSE(codecFromText(bad)) << bad;
    for (auto d :
         {GuestVideoDelivery::delivered, GuestVideoDelivery::waitingForKeyframe, GuestVideoDelivery::congested})
        EXPECT_EQ(deliveryFromText(deliveryText(d)), d);
    for (const char* bad : {"Delivered", "waitingforkeyframe", "sent", ""}) EXPECT_FALSE(deliveryFromText(bad)) << bad;
    EXPECT_EQ(cursorModeFromText("embedded"), GuestCursorMode::embedded);
    EXPECT_EQ(cursorModeFromText("local"), GuestCursorMode::local);
    EXPECT_FALSE(cursorModeFromText("Local"));
}
