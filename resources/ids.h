/* String-table identifiers shared by the code and the .rc files of every language. */
#pragma once

/* Window */
#define IDS_FORM_CAPTION 100

/* Run frame */
#define IDS_FILES_COPIED 200
#define IDS_FINISHED 201
#define IDS_ERROR_PREFIX 202

/* Update sequence */
#define IDS_PATH_NOT_FOUND 300
#define IDS_DEST_FOLDER 301
#define IDS_SOURCE_FOLDER 302
#define IDS_UPDATE_RUNNING 303
#define IDS_WAITING_FOR_APP 304
#define IDS_APP_RUNNING 305
#define IDS_APP_NOT_RUNNING 306
#define IDS_STOPPED 307
#define IDS_APP_ENDED 308
#define IDS_WARN_NO_64BIT 309
#define IDS_EXCHANGES_DONE 310
#define IDS_NOTHING_TO_DELETE 311
#define IDS_DELETIONS_DONE 312
#define IDS_RESTART 313
#define IDS_CANNOT_START 314
#define IDS_CANNOT_START_DOWNLOAD 315
#define IDS_APP_PREFIX 316
#define IDS_WILL_START 317
#define IDS_WILL_START_STATUS 318
#define IDS_DOES_NOT_EXIST 319

/* Failed-launch explanations: IDS_SHELL_ERROR_BASE + code, and the text for any other code. */
#define IDS_SHELL_ERROR_BASE 400
#define IDS_SHELL_ERROR_UNKNOWN 440

/* Release manifest */
#define IDS_SECTION_BEGIN 500
#define IDS_SECTION_END 501
#define IDS_FILE_NOT_FOUND 502
#define IDS_ADDED_SOURCE 503
#define IDS_DESTINATION 504
#define IDS_SIZE_MISMATCH 505
#define IDS_MANIFEST_ERROR 506
#define IDS_ENTRY_REFUSED 507

/* File replacement and deletion */
#define IDS_ERASED 600
#define IDS_ERASED_DONE 601
#define IDS_ERASE_OF 602
#define IDS_ERASE_FAILED 603
#define IDS_RENAME 604
#define IDS_INTO 605
#define IDS_RENAMED 606
#define IDS_CANNOT_RENAME 607
#define IDS_MISSING_NON_FATAL 608
#define IDS_COPY_FILE 609
#define IDS_FILE_COPIED 610
#define IDS_COPY_FAILED 611
#define IDS_COPY_OK 612
#define IDS_CANNOT_COPY 613
#define IDS_GENERAL_PROBLEM 614
#define IDS_PREVIOUS_KEPT 615
