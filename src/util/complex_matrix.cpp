/*
 * Implements a dense matrix kept in one flat row-major vector. Shapes are checked in the
 * initializer-list constructor and in the product; elsewhere the loops' own bounds keep the
 * indices in range. The product and both transposes build new matrices, while transpose_in_place
 * changes its own elements.
 */
#include "util/complex_matrix.h"

#include <stdexcept>
#include <utility>

using Veltrane::Complex;

// Widening r first keeps the product out of 32 bits, where 65536 x 65536 would wrap to 0.
ComplexMatrix::ComplexMatrix(uint32_t r, uint32_t c) : elements(size_t(r) * c), rows(r), columns(c) {}

ComplexMatrix::ComplexMatrix(uint32_t r, uint32_t c, std::initializer_list<Complex> values)
    : elements(values), rows(r), columns(c) {
  if (elements.size() != size_t(r) * c)
    throw std::runtime_error("Error: ComplexMatrix needs rows * columns elements.");
}

ComplexMatrix ComplexMatrix::identity(uint32_t n) {
  ComplexMatrix m(n, n);
  for (uint32_t i = 0; i < n; ++i) m.at(i, i) = 1.0;
  return m;
}

// Compares squared distances, so 1e-15 allows an element to be off by about 3.2e-8. A phase is not
// ignored: -1 on the diagonal gives 4 and fails.
bool ComplexMatrix::is_identity() const {
  if (rows == 0 || columns == 0) return true;
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t j = 0; j < columns; ++j) {
      Complex d = at(i, j);
      if (i == j) d -= 1.0;
      if (d.real() == 0.0 && d.imag() == 0.0) continue;
      // Written as "not below" so that a NaN element fails too.
      if (!(d.real() * d.real() + d.imag() * d.imag() < 1e-15)) return false;
    }
  }
  return true;
}

// j starts past the diagonal because visiting a pair twice would swap it back.
void ComplexMatrix::transpose_in_place() {
  for (uint32_t i = 0; i < rows; ++i)
    for (uint32_t j = i + 1; j < columns && j < rows; ++j) std::swap(at(i, j), at(j, i));
}

ComplexMatrix ComplexMatrix::operator*(const ComplexMatrix& other) const {
  // Only square operands of one size are meaningful; anything else would read past `other`.
  if (other.rows != columns || other.columns < columns)
    throw std::runtime_error("Error: ComplexMatrix product of mismatched shapes.");
  ComplexMatrix result(rows, columns);
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t j = 0; j < columns; ++j) {
      double re = 0.0, im = 0.0;
      for (uint32_t k = 0; k < columns; ++k) {
        const Complex& a = at(i, k);
        // Indexed by the other matrix's own column count, which the check above allows to be
        // larger than this one's.
        const Complex& b = other.elements[size_t(k) * other.columns + j];
        re += a.real() * b.real() - a.imag() * b.imag();
        im += a.real() * b.imag() + a.imag() * b.real();
      }
      result.at(i, j) = Complex(re, im);
    }
  }
  return result;
}

// The result keeps this shape, and positions without a mirror element stay zero.
ComplexMatrix ComplexMatrix::transpose() const {
  ComplexMatrix result(rows, columns);
  for (uint32_t i = 0; i < rows; ++i)
    for (uint32_t j = 0; j < columns; ++j)
      if (j < rows && i < columns) result.at(i, j) = at(j, i);
  return result;
}

ComplexMatrix ComplexMatrix::conjugate_transpose() const {
  ComplexMatrix result = transpose();
  for (Complex& e : result.elements) e = std::conj(e);
  return result;
}
