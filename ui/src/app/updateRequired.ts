// How the REST client says that the service refuses this version of the page. The client cannot turn to the
// router itself, since the router's screens are built on the client; the router listens here instead.
type UpdateRequiredListener = () => Promise<unknown> | unknown

let listener: UpdateRequiredListener | undefined

// Sets the one listener (the router's, set when it is made); returns a function that takes it away again.
export function onUpdateRequired(handler: UpdateRequiredListener): () => void {
  listener = handler
  return () => {
    if (listener === handler) listener = undefined
  }
}

// Tells the listener and waits for it; a listener that fails is logged, so the caller still gets its reply.
export async function reportUpdateRequired(): Promise<void> {
  try {
    await listener?.()
  } catch (error: unknown) {
    console.error('[router] navigation failed:', error)
  }
}
