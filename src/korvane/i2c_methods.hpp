// The methods of the I2CManager class:
//   i2c_manager_class.cpp  the class, open, close
//   i2c_transfers.cpp      every transfer, each in the bus frame
#pragma once

#include "korvane/korvane_methods.hpp"

namespace korvane {

KV_FASTCALL(i2c_open);
PyObject* i2c_close(PyObject* self, PyObject* unused);
KV_FASTCALL(i2c_write_byte);
KV_FASTCALL(i2c_block_write_byte);
KV_FASTCALL(i2c_block_read_byte);
KV_FASTCALL(i2c_read_byte);
KV_FASTCALL(i2c_write);
KV_FASTCALL(i2c_block_write);
KV_FASTCALL(i2c_block_read);
KV_FASTCALL(i2c_read);
KV_FASTCALL(i2c_write_read);
KV_FASTCALL(i2c_block_write_read);

}  // namespace korvane
