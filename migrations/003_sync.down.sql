DROP TABLE IF EXISTS device_info;
DROP TABLE IF EXISTS sync_metadata;
DROP TABLE IF EXISTS sync_queue;
