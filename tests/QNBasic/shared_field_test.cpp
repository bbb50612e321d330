/*
 * Checks shared_field_t, a byte area of N bytes followed by two uint16 end offsets. First elements
 * sit from byte 0 to first_end and Second elements from first_end to second_end. The counts come
 * from those ends, kept within the area. The accessors read each element out of the raw bytes, and
 * an index at or past the count throws with a message that names the header and line of the failed
 * check.
 */
#include "QNBasic/QNSharedField.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace qn {
namespace {

struct Wide {
  double price;
  std::int64_t qty;
};
struct Narrow {
  std::int32_t a;
  std::int32_t b;
};
using Area = shared_field_t<Wide, Narrow, 100>;

// 100 data bytes plus two 2-byte ends give 104. With alignment 2, the data is not aligned for a
// double, so elements have to be read as bytes rather than through a cast pointer.
static_assert(sizeof(Area) == 104 && alignof(Area) == 2, "the area is N + 4 bytes, aligned to 2");

Area makeArea(std::uint16_t first_end, std::uint16_t second_end) {
  Area area{};
  area.first_end = first_end;
  area.second_end = second_end;
  return area;
}

using qnbt::test::failureOf;

// Each count is the span divided by the element size, truncated: {40,48} gives 40/16 = 2 Wide and
// (48−40)/8 = 1 Narrow, measured from first_end. Out-of-range ends are held to 100, so {16,9000}
// gives (100−16)/8 = 10, and a second end below the first counts 0.
TEST(SharedField, CountsFollowTheEndOffsets) {
  struct Case {
    std::uint16_t first_end, second_end, first, second;
  };
  for (const Case& c : {Case{0, 0, 0, 0}, Case{32, 48, 2, 2}, Case{40, 48, 2, 1}, Case{0, 96, 0, 12},
                        Case{96, 100, 6, 0},
                        // Damaged ends never count elements outside the area.
                        Case{500, 600, 6, 0}, Case{16, 9000, 1, 10}, Case{48, 16, 3, 0}}) {
    const Area area = makeArea(c.first_end, c.second_end);
    EXPECT_EQ(area.first_count(), c.first) << c.first_end << "," << c.second_end;
    EXPECT_EQ(area.second_count(), c.second) << c.first_end << "," << c.second_end;
  }
}

TEST(SharedField, ElementsAreReadFromUnalignedBytes) {
  // One Wide fills bytes 0–15 and two Narrows fill 16–31, so second_at(1) reads bytes 24–31.
  Area area = makeArea(16, 32);
  const Wide w{10.5, 300};
  const Narrow n1{1, 2}, n2{3, 4};
  std::memcpy(area.data, &w, sizeof w);
  std::memcpy(area.data + 16, &n1, sizeof n1);
  std::memcpy(area.data + 24, &n2, sizeof n2);
  EXPECT_EQ(area.first_at(0).price, 10.5);
  EXPECT_EQ(area.first_at(0).qty, 300);
  EXPECT_EQ(area.second_at(1).a, 3);
  EXPECT_EQ(area.second_at(1).b, 4);
}

TEST(SharedField, AccessBeyondTheCountThrows) {
  // Both ends at 16 hold one Wide and no Narrow, so first_at(1) and second_at(0) are each one past
  // their count.
  const Area area = makeArea(16, 16);
  const std::string first = failureOf([&] { area.first_at(1); });
  const std::string second = failureOf([&] { area.second_at(0); });
  const std::string suffix = "] attempt to access an out-of-bound element";
  for (const std::string& text : {first, second}) {
    ASSERT_GT(text.size(), suffix.size());
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    EXPECT_EQ(text[0], '[');
    EXPECT_NE(text.find("QNBasic/QNSharedField.h:"), std::string::npos);
  }
  EXPECT_NE(first, second);  // each check names its own line
  EXPECT_NO_THROW(area.first_at(0));
}

}  // namespace
}  // namespace qn
