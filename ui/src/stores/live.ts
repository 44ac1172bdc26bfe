// True while the Start view is connecting or live; the update banner stays hidden meanwhile.
import { ref } from 'vue'

export const liveBusy = ref(false)
