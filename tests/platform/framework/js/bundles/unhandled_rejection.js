import { PrivAuthNative } from "quillmere-native";
// Nobody handles the rejection (signing always fails here: there is no approval key).
PrivAuthNative.signApproval({});
