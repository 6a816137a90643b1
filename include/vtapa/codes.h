// SPDX-License-Identifier: Apache-2.0
/*
 * vtapa: the results of the exports and the error codes they leave in the thread's
 * last-error value (read with GetLastError() after a result that signals failure).
 * Included by vtapa/vtapa.h; usable from C and C++.
 */
#ifndef VTAPA_CODES_H
#define VTAPA_CODES_H

/* Results. */
#define VTAPA_OK 0     /* KTApaGenerate, KTApaUpdate, KTApaThreadInit, KTApaRegister2: done */
#define VTAPA_FAILED (-1) /* any export that can fail */

/* KTApaAuthenticate2 */
#define VTAPA_AUTH_NOT_TAKING_PART 0 /* the site is in no directory, or the server declined */
#define VTAPA_AUTH_AUTHENTICATED 1   /* the server proved it knows this client's secret */
#define VTAPA_AUTH_NOT_REGISTERED 2  /* the site takes part; this client has not registered */
#define VTAPA_AUTH_MISMATCH 3        /* the server's proof is wrong */

/* KTP2GAuthenticate2 */
#define VTAPA_P2G_DOES_NOT_PASS 0 /* the check files do not match, or the check does not apply */
#define VTAPA_P2G_PASSES 1        /* the site's check file matches */
#define VTAPA_P2G_NO_DATA_FOLDER (-1)

/* Error codes: 0xC0020000 plus a number whose hundreds name the export. */

/* KTApaUpdate */
#define VTAPA_UPDATE_PATH_BUFFER 0xC0020191u
#define VTAPA_UPDATE_STAGING_BUFFER 0xC0020192u
#define VTAPA_UPDATE_NO_DATA_FOLDER 0xC0020193u

/* KTApaAuthenticate2 */
#define VTAPA_AUTH_NO_DATA_FOLDER 0xC00201F5u
#define VTAPA_AUTH_CONNECT_REGISTERED 0xC00201F7u
#define VTAPA_AUTH_SEND_REQUEST 0xC00201F8u
#define VTAPA_AUTH_NO_REPLY 0xC00201F9u
#define VTAPA_AUTH_BAD_REPLY 0xC00201FAu
#define VTAPA_AUTH_SESSION_KEY_SETUP 0xC00201FBu
#define VTAPA_AUTH_NO_WORK_AREA 0xC00201FCu
#define VTAPA_AUTH_SEAL_CONFIRMATION 0xC00201FDu
#define VTAPA_AUTH_SEND_CONFIRMATION 0xC00201FEu
#define VTAPA_AUTH_NO_FINAL_REPLY 0xC00201FFu
#define VTAPA_AUTH_SHORT_FINAL_REPLY 0xC0020200u
#define VTAPA_AUTH_REPLY_KEY_SETUP 0xC0020201u
#define VTAPA_AUTH_BAD_SECRET 0xC0020202u
#define VTAPA_AUTH_CONNECT 0xC0020203u

/* KTApaRegister2 */
#define VTAPA_REG_NO_DATA_FOLDER 0xC0020259u
#define VTAPA_REG_BAD_PUBLIC_BLOB 0xC002025Au
#define VTAPA_REG_NO_SOCKET 0xC002025Bu
#define VTAPA_REG_EMPTY_REQUEST 0xC002025Eu
#define VTAPA_REG_CONNECT 0xC002025Fu
#define VTAPA_REG_SEND_REQUEST 0xC0020260u
#define VTAPA_REG_NO_REPLY 0xC0020261u
#define VTAPA_REG_BAD_REPLY 0xC0020262u
#define VTAPA_REG_REPLY_KEY_SETUP 0xC0020263u
#define VTAPA_REG_ENCRYPT_SECRET 0xC0020264u
#define VTAPA_REG_SEAL_SECRET 0xC0020265u
#define VTAPA_REG_ENCODE_SECRET 0xC0020266u
#define VTAPA_REG_SESSION_KEY_SETUP 0xC0020267u
#define VTAPA_REG_SEND_SUBMISSION 0xC0020268u
#define VTAPA_REG_NO_FINAL_REPLY 0xC0020269u
#define VTAPA_REG_FINAL_HEADER 0xC002026Au
#define VTAPA_REG_NOT_SUCCESS 0xC002026Bu
#define VTAPA_REG_LIST_PATH_MEMORY 0xC002026Cu
#define VTAPA_REG_LIST_OPEN 0xC002026Du
#define VTAPA_REG_FIRST_AREA 0xC002026Eu
#define VTAPA_REG_SECOND_AREA 0xC002026Fu
#define VTAPA_REG_LIST_READ 0xC0020270u
#define VTAPA_REG_LIST_UNSEAL 0xC0020271u
#define VTAPA_REG_LIST_SEAL 0xC0020272u
#define VTAPA_REG_WRITE_PATH_MEMORY 0xC0020273u
#define VTAPA_REG_LIST_CREATE 0xC0020274u
#define VTAPA_REG_LIST_WRITE 0xC0020275u
#define VTAPA_REG_LIST_CLOSE 0xC0020276u
#define VTAPA_REG_NOT_LISTED 0xC0020277u

/* KTApaGenerate */
#define VTAPA_GENERATE_NO_SCRATCH_AREA 0xC00202BDu

#endif /* VTAPA_CODES_H */
