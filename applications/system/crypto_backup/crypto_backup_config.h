// Options of the crypto backup server and of the enclave check. Each is a
// build setting; the defaults are the product's.
#pragma once

// Stack of the "CryptoBackup" worker thread that runs one command, in bytes.
// Default 2048; it holds one 524-byte reply and the flash calls' frames.
#ifndef CRYPTO_BACKUP_WORKER_STACK_SIZE
#define CRYPTO_BACKUP_WORKER_STACK_SIZE 2048u
#endif

// Pause after the Ask of a Read and after each of its 40 data records, in
// ms. Default 10 (about 0.4 s for the whole area); 0-1000. It paces the
// transfer so the host link's other channels keep their turn.
#ifndef CRYPTO_BACKUP_READ_PACKET_PAUSE_MS
#define CRYPTO_BACKUP_READ_PACKET_PAUSE_MS 10u
#endif

// The enclave check's known-answer test: the 16-byte block that each of the
// five provisioned AES-256 keys (Main partition, ids 0-4) encrypts in ECB,
// and the ciphertext each must give. They are provisioning constants: they
// must match the keys the factory provisions into the devices. The defaults
// match the simulated factory's keys (key i is the SHA-256 of the text
// "velkor factory aes key i"; tests/enclave_provisioning.h provisions them);
// a product build sets its own.
#ifndef CRYPTO_BACKUP_VERIFY_AES_INPUT
// (the ASCII text "VelkorEnclaveChk")
#define CRYPTO_BACKUP_VERIFY_AES_INPUT \
    {0x56, 0x65, 0x6c, 0x6b, 0x6f, 0x72, 0x45, 0x6e, 0x63, 0x6c, 0x61, 0x76, 0x65, 0x43, 0x68, 0x6b}
#endif
#ifndef CRYPTO_BACKUP_VERIFY_AES_SETUPS
#define CRYPTO_BACKUP_VERIFY_AES_SETUPS \
    {0, {0xfd, 0xfc, 0x75, 0x64, 0x62, 0xa8, 0x63, 0x2e, 0x82, 0x7c, 0x14, 0xd5, 0xd2, 0x64, 0x58, 0xf7}},\
    {1, {0x28, 0x9d, 0x39, 0x7d, 0x9f, 0x6d, 0x99, 0x18, 0x65, 0x89, 0x51, 0xe1, 0x73, 0x3c, 0x3b, 0x4e}},\
    {2, {0x6b, 0xee, 0xaf, 0x9a, 0x1a, 0x64, 0x31, 0x69, 0x59, 0x33, 0x0e, 0x36, 0xd4, 0xd4, 0xd9, 0x0a}},\
    {3, {0x5f, 0x75, 0xa7, 0xd8, 0x62, 0x3b, 0x91, 0xf6, 0x72, 0x50, 0xf7, 0x69, 0x95, 0x9a, 0x65, 0xc5}},\
    {4, {0xde, 0xe2, 0xbb, 0xad, 0x41, 0xe6, 0x96, 0x61, 0xfe, 0xdd, 0xc9, 0x51, 0xd4, 0x7e, 0x84, 0x4c}}
#endif
