// A set of a small plain enumeration, held as bits (bit n for ordinal n):
// + is union, - difference, * intersection; an element on the right works as
// a one-member set.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace quillon {
inline namespace SmallSet {

template <class E, class Bits = std::uint32_t>
class TSmallSet {
 public:
  constexpr TSmallSet() = default;
  constexpr TSmallSet(std::initializer_list<E> Items) {
    for (E e : Items) FBits |= Bit(e);
  }
  static constexpr TSmallSet FromBits(Bits B) {
    TSmallSet s;
    s.FBits = B;
    return s;
  }
  constexpr Bits ToBits() const { return FBits; }
  constexpr bool contains(E e) const { return (FBits & Bit(e)) != 0; }
  constexpr bool empty() const { return FBits == 0; }

  friend constexpr TSmallSet operator+(TSmallSet a, TSmallSet b) { return FromBits(a.FBits | b.FBits); }
  friend constexpr TSmallSet operator-(TSmallSet a, TSmallSet b) {
    return FromBits(static_cast<Bits>(a.FBits & ~b.FBits));
  }
  friend constexpr TSmallSet operator*(TSmallSet a, TSmallSet b) { return FromBits(a.FBits & b.FBits); }
  friend constexpr TSmallSet operator+(TSmallSet a, E e) { return a + TSmallSet{e}; }
  friend constexpr TSmallSet operator-(TSmallSet a, E e) { return a - TSmallSet{e}; }
  friend constexpr bool operator==(TSmallSet a, TSmallSet b) = default;
  constexpr TSmallSet &operator+=(TSmallSet b) { return *this = *this + b; }
  constexpr TSmallSet &operator-=(TSmallSet b) { return *this = *this - b; }
  constexpr TSmallSet &operator+=(E e) { return *this = *this + e; }
  constexpr TSmallSet &operator-=(E e) { return *this = *this - e; }

 private:
  static constexpr Bits Bit(E e) { return static_cast<Bits>(Bits(1) << static_cast<unsigned>(e)); }
  Bits FBits = 0;
};

}  // namespace SmallSet
}  // namespace quillon
