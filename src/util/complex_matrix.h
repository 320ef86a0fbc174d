/*
 * Declares a matrix whose elements and dimensions are separate public fields. Nothing ties them
 * together after construction, so code that changes one must keep elements.size() equal to rows *
 * columns, which at() relies on.
 */
#pragma once
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "util/complex.h"

// A small dense square complex matrix, row-major.
struct ComplexMatrix {
  std::vector<Veltrane::Complex> elements;
  uint32_t rows = 0;
  uint32_t columns = 0;

  ComplexMatrix() = default;
  ComplexMatrix(uint32_t rows, uint32_t columns);  // all zero
  // Row-major elements; their number must be rows * columns.
  ComplexMatrix(uint32_t rows, uint32_t columns, std::initializer_list<Veltrane::Complex> values);
  static ComplexMatrix identity(uint32_t n);

  // Not bounds-checked: with 3 columns, at(0, 3) lands on the same element as at(1, 0).
  Veltrane::Complex& at(uint32_t r, uint32_t c) { return elements[size_t(r) * columns + c]; }
  const Veltrane::Complex& at(uint32_t r, uint32_t c) const { return elements[size_t(r) * columns + c]; }

  bool is_identity() const;
  void transpose_in_place();
  ComplexMatrix operator*(const ComplexMatrix& other) const;
  ComplexMatrix transpose() const;
  ComplexMatrix conjugate_transpose() const;
};
